// Writing JSON the way the system stores and answers it: compact (no white space at all), UTF-8
// written unchanged, and control characters escaped as \b \t \n \f \r or \u00xx (lower-case hex).
//
// Free-form objects (operation payloads and their "fields", documents the system rewrites) are
// nlohmann::json values, whose objects keep their members in ascending byte order of the keys at
// every depth; records with a fixed layout are built as nlohmann::ordered_json in field order.
//
//   json::dump_compact_sorted(nlohmann::json{{"op", "set"}, {"key", "k"}});  // {"key":"k","op":"set"}
//   json::dump_compact(record.to_json());                                     // fields in table order
//
// Neither function fails: text that is not valid UTF-8 (which no reader of this system lets in)
// is written with U+FFFD in place of the bad bytes rather than aborting the write.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velbrin::json {

// Compact, keys in ascending byte order at every depth.
std::string dump_compact_sorted(const nlohmann::json& v);

// Compact, members in the order they were added (fixed-layout records).
std::string dump_compact(const nlohmann::ordered_json& v);

}  // namespace velbrin::json
