/*
 * Reads whole-number settings strictly: text that is not entirely one decimal number in the 64-bit
 * range counts as no value.
 */
#include "sync/config/setting_i64.h"

#include <charconv>
#include <string>

namespace velbrin::sync::config {

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);  // from_chars takes "-" but not "+"
  // Rejects "+-1", where dropping the plus would leave "-1" for from_chars to accept.
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return std::nullopt;
  std::int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v, 10);
  // The end check rejects trailing text: in "1e3" parsing stops after the 1.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::optional<std::int64_t> read_setting_i64(const db::Connection& conn, std::string_view key) {
  auto v = conn.query_row("SELECT value FROM settings WHERE key = ?", {key},
                          [](const db::Row& row) { return row.opt_text(0); });
  // A failed query, a missing row and a NULL value all give nullopt.
  if (!v || !*v) return std::nullopt;
  return parse_decimal_i64(**v);
}

}  // namespace velbrin::sync::config
