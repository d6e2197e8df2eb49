/*
 * Translates bytes to hex digits and back, with nibble() as the shared digit test for decoding.
 * hex_decode() settles the length, then turns the offset reported by hex_decode_into() into an
 * error text.
 */
#include "encoding/hex.h"

namespace velbrin::encoding {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hex length " + std::to_string(text.size()) + " (odd)");
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto bad = hex_decode_into(text, out)) return fail("invalid hex digit at offset " + std::to_string(*bad));
  return out;
}

bool is_hex_digit(char c) { return nibble(c) >= 0; }

std::optional<std::size_t> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // Bounded by `out`, not by `text`: the caller must supply at least two characters per output
  // byte, which the even-length check in hex_decode() ensures.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    // The high digit is tested first, so "00-z" reports 2, not 3.
    if (hi < 0 || lo < 0) return 2 * i + (hi < 0 ? 0 : 1);
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return std::nullopt;
}

// Does not use nibble(), which would let upper case through.
bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace velbrin::encoding
