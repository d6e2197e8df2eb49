// Typed strict reads of parsed JSON values, with the texts every record reader shares.
//
//   auto f = json::Fields::of(value, "struct SaveLineInput");   // not an object: invalid type
//   auto text = f->string("text");                              // missing: "missing field `text`"
//   auto pause = f->opt_i64("pause_duration_ms");               // missing or null: absent
//
// An integer field takes only a JSON integer written without fraction or exponent and within the
// signed 64-bit range: 1.0, 5e0 and 9223372036854775808 (2^63) are refused. No value is converted
// between JSON types. Error texts name what was found and what was expected, e.g.
// "invalid type: floating point `1.0`, expected i64 (field `pause_duration_ms`)".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace velbrin::json {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& v);

// Conversions of one value; `expected` in their errors is "i64", "a string", "a boolean" or
// "a sequence" as the case may be.
Result<std::int64_t> to_i64(const nlohmann::json& v);
Result<std::string> to_string(const nlohmann::json& v);
Result<bool> to_bool(const nlohmann::json& v);
Result<std::vector<std::string>> to_string_list(const nlohmann::json& v);
// null gives absent; anything else must convert.
Result<std::optional<std::int64_t>> to_opt_i64(const nlohmann::json& v);
Result<std::optional<std::string>> to_opt_string(const nlohmann::json& v);
Result<std::optional<bool>> to_opt_bool(const nlohmann::json& v);

// The members of one JSON object, read by name. Members nobody asks for are ignored.
class Fields {
 public:
  // Fails with "invalid type: <found>, expected <record>" when v is not an object.
  static Result<Fields> of(const nlohmann::json& v, std::string_view record);

  bool has(std::string_view key) const;
  // The member, or "missing field `key`".
  Result<const nlohmann::json*> get(std::string_view key) const;

  Result<std::int64_t> i64(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::vector<std::string>> string_list(std::string_view key) const;
  // A missing member or null gives absent.
  Result<std::optional<std::int64_t>> opt_i64(std::string_view key) const;
  Result<std::optional<std::string>> opt_string(std::string_view key) const;
  Result<std::optional<bool>> opt_bool(std::string_view key) const;

 private:
  explicit Fields(const nlohmann::json* obj) : obj_(obj) {}
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json* obj_;
};

}  // namespace velbrin::json
