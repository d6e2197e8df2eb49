// Standard base64 (RFC 4648 alphabet A-Z a-z 0-9 + /) with "=" padding, in its one canonical form.
// Every binary value of the sync records, headers and key texts travels this way, and readers
// accept exactly what the writer produces: the padding must be present and canonical, the unused
// low bits of the last symbol must be zero, and the whole input must be consumed (no white space,
// no line breaks, nothing after the padding).
//
//   std::string text = encoding::base64_encode(bytes);              // "AAEC/w=="
//   auto back = encoding::base64_decode_strict(text);               // Result<std::vector<uint8_t>>
//   if (!back) return fail("field x not base64: " + back.error().message);
//
// Decoder messages name an offset, never the offending input, so they are safe to log even when
// the text held key material.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace velbrin::encoding {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Length of the encoding of n bytes: 4 * ceil(n / 3).
[[nodiscard]] constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Decodes the canonical padded form; anything else fails with a description of the first problem.
[[nodiscard]] Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

// Same rules, writing into a caller's buffer (for secrets held in wiped storage). The buffer must
// hold base64_max_decoded_size(text.size()) bytes; returns the decoded length.
[[nodiscard]] constexpr std::size_t base64_max_decoded_size(std::size_t n) { return n / 4 * 3; }
[[nodiscard]] Result<std::size_t> base64_decode_strict_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace velbrin::encoding
