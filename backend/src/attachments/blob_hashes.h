// The attachment hashes a page document refers to: the text "blob_hash" of every "attrs" object,
// found by walking every array element and every object member of the document to any depth.
//
//   std::set<std::string> hashes;
//   attachments::collect_blob_hashes(doc, hashes);
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace velbrin::attachments {

// Adds to `out`; never fails. Iterative, so a deeply nested document cannot exhaust the stack.
void collect_blob_hashes(const nlohmann::json& doc, std::set<std::string>& out);

}  // namespace velbrin::attachments
