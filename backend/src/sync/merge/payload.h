// Reading a received operation's payload. Every reader is total: a key that is missing or holds
// another JSON type answers absent, and the handler decides whether that is outcome 3 or a default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velbrin::sync::merge {

// The member of an object, or null when v is not an object or lacks the key.
const nlohmann::json* member(const nlohmann::json& v, std::string_view key);

std::optional<std::string> text_at(const nlohmann::json& v, std::string_view key);
// A JSON integer within the signed 64-bit range (1.0 and 2^63 are not).
std::optional<std::int64_t> i64_at(const nlohmann::json& v, std::string_view key);
std::optional<bool> bool_at(const nlohmann::json& v, std::string_view key);

// The clock stamp from "hlc_ts"; anything but a signed 64-bit integer gives 0.
std::int64_t read_stamp(const nlohmann::json& payload);
// The sub-operation "op"; missing or not text gives "" (which matches no handler).
std::string read_sub_op(const nlohmann::json& payload);
// The "fields" object: missing or null is an empty object; any other non-object is absent
// (a malformed payload).
const nlohmann::json* read_fields(const nlohmann::json& payload);

}  // namespace velbrin::sync::merge
