// SaveLineInput: the `input` argument of `save_line`, beside `pageId`.
//
//   auto in = models::SaveLineInput::from_json(args["input"]);
//   if (!in) return fail(in.error());   // the JSON reader's text, e.g. "missing field `state`"
//
// Read from an object by name (other keys ignored; `text` and `state` required strings;
// `pause_duration_ms` a signed 64-bit JSON integer, null or missing) or from an array of exactly
// three values in field order. A missing `text` is reported before a missing `state`. Any other
// JSON value is refused as "invalid type: ..., expected struct SaveLineInput".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace velbrin::models {

struct SaveLineInput {
  std::string text;
  std::string state;
  std::optional<std::int64_t> pause_duration_ms;

  static Result<SaveLineInput> from_json(const nlohmann::json& v);
  // Strict parse of the text (a repeated key fails with "duplicate field `k`"), then from_json.
  static Result<SaveLineInput> parse(std::string_view text);
  bool operator==(const SaveLineInput&) const = default;
};

}  // namespace velbrin::models
