#include "sync/primitives/uuid.h"

#include "sync/primitives/random.h"

namespace velbrin::sync::primitives {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Uuid> parse_plain_hex(std::string_view hex, std::size_t offset) {
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return fail("invalid UUID character at offset " + std::to_string(offset + 2 * i + (hi < 0 ? 0 : 1)));
    }
    u.bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return u;
}

Result<Uuid> parse_hyphenated(std::string_view s, std::size_t offset) {
  static constexpr std::size_t kHyphens[] = {8, 13, 18, 23};
  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_slot = i == kHyphens[0] || i == kHyphens[1] || i == kHyphens[2] || i == kHyphens[3];
    if (hyphen_slot) {
      if (s[i] != '-') return fail("invalid UUID group layout at offset " + std::to_string(offset + i));
      continue;
    }
    if (nibble(s[i]) < 0) return fail("invalid UUID character at offset " + std::to_string(offset + i));
    hex.push_back(s[i]);
  }
  return parse_plain_hex(hex, offset);
}

}  // namespace

Uuid Uuid::random_v4() {
  Uuid u;
  random_bytes(u.bytes);
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

Uuid Uuid::from_bytes(std::span<const std::uint8_t, 16> b) {
  Uuid u;
  std::copy(b.begin(), b.end(), u.bytes.begin());
  return u;
}

Result<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return parse_plain_hex(text, 0);
  if (text.size() == 36) return parse_hyphenated(text, 0);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36), 1);
  if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) return parse_hyphenated(text.substr(9), 9);
  return fail("invalid UUID length " + std::to_string(text.size()));
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b) return false;
  }
  return true;
}

}  // namespace velbrin::sync::primitives
