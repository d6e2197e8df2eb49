/*
 * Turns 8-bit data into Bech32 text and back. Both directions regroup bits between bytes and 5-bit
 * symbols, and both run the expanded hrp and the symbols through polymod, the encoder to derive
 * six checksum symbols and the decoder to test them. The decoder settles the checksum before it
 * unpacks any bytes. The symbols can spell out a secret key, which is why the working buffers are
 * wiped.
 */
#include "sync/primitives/bech32.h"

#include <vector>

namespace velbrin::sync::primitives {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// chk holds 30 bits. Each step shifts one symbol in and folds the five bits that drop out, top,
// back through kGen.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// "age" becomes 3 3 3 0 1 7 5: the high bits, a zero, then the low five bits. The checksum thus
// covers the hrp too.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<std::string> bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  if (hrp.empty()) return fail("bech32: empty human-readable part");
  for (char c : hrp) {
    if (c < 33 || c > 126) return fail("bech32: invalid character in human-readable part");
    if (c >= 'A' && c <= 'Z') return fail("bech32: human-readable part must be lower case");
  }
  std::vector<std::uint8_t> values;
  values.reserve(data.size() * 8 / 5 + 1);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  // Leftover bits are padded with zeros on the right: a lone byte 0xff gives 31, then its last
  // bits 111 become 11100, which is 28.
  if (bits > 0) values.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  std::vector<std::uint8_t> chk_input = hrp_expand(hrp);
  chk_input.insert(chk_input.end(), values.begin(), values.end());
  chk_input.insert(chk_input.end(), 6, 0);
  const std::uint32_t mod = polymod(chk_input) ^ 1;
  std::string out(hrp);
  out.push_back('1');
  for (std::uint8_t v : values) out.push_back(kCharset[v]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  secure_wipe(values.data(), values.size());
  secure_wipe(chk_input.data(), chk_input.size());
  return out;
}

Result<Bech32Decoded> bech32_decode(std::string_view text) {
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return fail("bech32: invalid character");
    has_lower |= (c >= 'a' && c <= 'z');
    has_upper |= (c >= 'A' && c <= 'Z');
  }
  if (has_lower && has_upper) return fail("bech32: mixed case");
  // The data alphabet has no '1', so the last one is the separator even when the hrp contains
  // others.
  const std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0) return fail("bech32: missing separator");
  if (text.size() - sep - 1 < 6) return fail("bech32: too short");
  const std::string_view hrp = text.substr(0, sep);
  std::string hrp_lower;
  for (char c : hrp) hrp_lower.push_back(lower(c));
  std::vector<std::uint8_t> values;
  for (char c : text.substr(sep + 1)) {
    const std::size_t v = kCharset.find(lower(c));
    if (v == std::string_view::npos) return fail("bech32: invalid data character");
    values.push_back(static_cast<std::uint8_t>(v));
  }
  std::vector<std::uint8_t> chk_input = hrp_expand(hrp_lower);
  chk_input.insert(chk_input.end(), values.begin(), values.end());
  const bool checksum_ok = polymod(chk_input) == 1;
  secure_wipe(chk_input.data(), chk_input.size());
  if (!checksum_ok) {
    secure_wipe(values.data(), values.size());
    return fail("bech32: invalid checksum");
  }
  values.resize(values.size() - 6);
  SecretBytes data(values.size() * 5 / 8);
  std::size_t o = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t v : values) {
    acc = (acc << 5) | v;
    bits += 5;
    // At most 7 bits wait before a symbol adds 5, so no more than one byte is ready and an if is
    // enough.
    if (bits >= 8) {
      bits -= 8;
      data.data()[o++] = static_cast<std::uint8_t>((acc >> bits) & 0xff);
    }
  }
  // 32 bytes take 52 symbols, or 260 bits, which leaves 4 zero bits. Five or more left would mean
  // a needless symbol, and allowing set bits would let several texts decode to the same bytes.
  const bool padding_ok = bits < 5 && (acc & ((1u << bits) - 1)) == 0;
  secure_wipe(values.data(), values.size());
  acc = 0;
  if (!padding_ok) return fail("bech32: invalid padding");
  return Bech32Decoded{std::string(hrp), std::move(data)};
}

}  // namespace velbrin::sync::primitives
