/*
 * Matches operation kinds by hand, byte by byte and independent of the locale, and words the error
 * that check_op_kind returns for a text that fails.
 */
#include "op_log/op_kind.h"

#include <fmt/format.h>

namespace velbrin::op_log {

bool is_valid_op_kind(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  if (text[0] < 'a' || text[0] > 'z') return false;
  for (char c : text.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_op_kind_text(std::string_view text) {
  // fmt prints doubled braces as single ones, so the text ends in {0,31}$.
  return fmt::format("invalid op kind {} \u2014 must match ^[a-z][a-z0-9_]{{0,31}}$", text);
}

Result<void> check_op_kind(std::string_view text) {
  if (is_valid_op_kind(text)) return ok();
  return fail(invalid_op_kind_text(text));
}

std::string_view op_kind_tombstone() { return kTombstone; }

}  // namespace velbrin::op_log
