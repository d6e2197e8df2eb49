/*
 * Converts between bytes and base64 text by regrouping bits: the encoder cuts each 24-bit group
 * into four 6-bit symbols, the decoder shifts symbols into an accumulator and takes a byte out
 * whenever eight bits are ready. Both directions derive from one alphabet string, so they cannot
 * disagree on a symbol. The allocating decoder only sizes a buffer and leaves the checks to the
 * `_into` form.
 */
#include "encoding/base64.h"

#include <array>

namespace velbrin::encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks bytes outside the alphabet; zero would not do, since it is the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base64_encoded_size(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61, 47 and gives "Zm9v".
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::size_t> base64_decode_strict_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 4 != 0) {
    return fail("invalid base64 length " + std::to_string(text.size()) + " (not a multiple of 4)");
  }
  if (out.size() < base64_max_decoded_size(text.size())) return fail("base64 output buffer too small");
  std::size_t pad = 0;
  // At most two '=' count as padding; a further one stays in the body and is refused by the loop,
  // as in "Z===" at offset 1.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const std::size_t body = text.size() - pad;
  std::size_t o = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const std::int8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      if (text[i] == '=') return fail("invalid base64 padding at offset " + std::to_string(i));
      return fail("invalid base64 symbol at offset " + std::to_string(i));
    }
    // Old bits are never cleared; they fall off the top of the unsigned value. For "Zg==", 25 and
    // 32 make 1632 with 12 bits held: 1632 >> 4 is 102, 'f', and the low four bits left over are
    // zero.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
    }
  }
  // With pad 1 the last symbol carries 2 unused bits, with pad 2 it carries 4; they must be zero so
  // that every byte string has exactly one accepted text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return fail("invalid base64: non-zero trailing bits at offset " + std::to_string(body - 1));
  }
  return o;
}

Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  std::vector<std::uint8_t> out(base64_max_decoded_size(text.size()));
  auto n = base64_decode_strict_into(text, out);
  if (!n) return std::unexpected(n.error());
  // The buffer was sized as if there were no padding: "Zg==" gets three bytes and keeps one.
  out.resize(*n);
  return out;
}

}  // namespace velbrin::encoding
