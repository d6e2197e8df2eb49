// A setting read as a signed 64-bit integer, for the sync engine's numeric settings
// (sync_save_debounce_ms, sync_revoked, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/sqlite.h"

namespace velbrin::sync::config {

// "SELECT value FROM settings WHERE key = ?" as a decimal integer: an optional "+" or "-" then one
// or more digits, within range, no white space. Nothing when there is no row, the value is NULL
// or not such a text, or any failure occurs (failures are swallowed).
std::optional<std::int64_t> read_setting_i64(const db::Connection& conn, std::string_view key);

// The decimal rule above applied to a text.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace velbrin::sync::config
