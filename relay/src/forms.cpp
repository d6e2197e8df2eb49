/*
 * Checks and converts the texts that requests carry, with no state beyond one compiled pattern.
 * verify_ed25519 builds on decode_b64, which does the length checks for keys and signatures.
 */
#include "relay/src/forms.h"

#include <charconv>
#include <chrono>
#include <regex>

#include "encoding/base64.h"
#include "sync/primitives/ed25519.h"
#include "sync/primitives/hash.h"

namespace velbrin::relay {

// Wall-clock milliseconds since the Unix epoch; the value can jump when the system clock is set.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_uuid_text(std::string_view s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  // 32 digits and 4 hyphens make 36, so text of another length never reaches the regex.
  return s.size() == 36 && std::regex_match(s.begin(), s.end(), re);
}

bool is_op_kind(std::string_view s) {
  if (s.empty() || s.size() > 32 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text, std::optional<std::size_t> n) {
  auto bytes = encoding::base64_decode_strict(text);
  if (!bytes) return std::nullopt;
  if (n && bytes->size() != *n) return std::nullopt;
  return std::move(*bytes);
}

bool verify_ed25519(std::string_view pub_b64, std::span<const std::uint8_t> message, std::string_view sig_b64) {
  auto pub = decode_b64(pub_b64, 32);
  auto sig = decode_b64(sig_b64, 64);
  if (!pub || !sig) return false;
  // The fixed-size spans require exactly 32 and 64 bytes, which the decoding above has ensured.
  return sync::primitives::ed25519_verify(std::span<const std::uint8_t, 32>(pub->data(), 32), message,
                                          std::span<const std::uint8_t, 64>(sig->data(), 64));
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end position must be checked
  // too: "12x" is refused, as are "+5" and 9223372036854775808, while "-5" is accepted.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string hash_token(std::string_view token) {
  return sync::primitives::sha256_hex(sync::primitives::as_bytes(token));
}

}  // namespace velbrin::relay
