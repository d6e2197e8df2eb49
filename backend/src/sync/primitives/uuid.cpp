/*
 * Reads UUID text into 16 bytes and writes it back. Uuid::parse picks the form by length, takes
 * off braces or the URN prefix, and hands the rest to one of two helpers; the hyphenated helper
 * collects its digits and ends in the plain-hex one. Both take an offset so that an error names
 * the position in the text the caller gave, not in the part cut out of it.
 */
#include "sync/primitives/uuid.h"

#include <algorithm>

#include "encoding/hex.h"
#include "ids/uuid.h"

namespace velbrin::sync::primitives {
namespace {

Result<Uuid> parse_plain_hex(std::string_view hex, std::size_t offset) {
  Uuid u;
  if (auto bad = encoding::hex_decode_into(hex, u.bytes)) {
    return fail("invalid UUID character at offset " + std::to_string(offset + *bad));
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
    // Digits are checked while their index still counts the hyphens; once collected, the digit
    // from index 9 sits at index 8 of hex.
    if (!encoding::is_hex_digit(s[i])) return fail("invalid UUID character at offset " + std::to_string(offset + i));
    hex.push_back(s[i]);
  }
  return parse_plain_hex(hex, offset);
}

}  // namespace

Uuid Uuid::random_v4() {
  Uuid u;
  u.bytes = ids::new_uuid_v4_bytes();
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
  // 36 characters plus two braces, so a wrong character at inner index 8 is reported at offset 9.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36), 1);
  if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) return parse_hyphenated(text.substr(9), 9);
  return fail("invalid UUID length " + std::to_string(text.size()));
}

std::string Uuid::to_string() const { return ids::uuid_text(bytes); }

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b) return false;
  }
  return true;
}

}  // namespace velbrin::sync::primitives
