// Strict JSON reading: exactly one JSON value, then nothing but white space; a key repeated inside
// one object fails (the plain DOM reader would silently keep the last one); strings must be valid
// UTF-8. Numbers keep the form they were written in: an integer written without fraction or
// exponent is an integer, "1.0" and "5e0" are floating point, and an integer beyond the 64-bit
// ranges is floating point too. The typed readers of read.h then refuse what a field cannot hold.
//
//   auto doc = json::parse_strict(text);
//   if (!doc) return fail(doc.error());   // e.g. "duplicate field `text`"
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace velbrin::json {

// Parses text as one JSON value. Errors are the reader's text: a syntax error with its line and
// column, or "duplicate field `k`" for a key that occurs twice in one object.
Result<nlohmann::json> parse_strict(std::string_view text);

}  // namespace velbrin::json
