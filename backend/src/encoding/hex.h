// Lower-case hexadecimal, the text form of digests, nonces and blob hashes.
//
//   std::string h = encoding::hex_encode(digest);          // "00ff..."
//   auto bytes = encoding::hex_decode("00FF");             // either case accepted on input
//   encoding::is_lower_hex64(h)                            // a 32-byte digest in its written form
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace velbrin::encoding {

[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

// Even length, digits 0-9 a-f A-F only.
[[nodiscard]] Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// 0-9 a-f A-F.
[[nodiscard]] bool is_hex_digit(char c);

// Decodes exactly 2 * out.size() characters of text into out; answers the offset of the first
// character that is not a hex digit (out is then partly written), or nothing when all were.
[[nodiscard]] std::optional<std::size_t> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

// Exactly 64 characters of 0-9 a-f.
[[nodiscard]] bool is_lower_hex64(std::string_view text);

}  // namespace velbrin::encoding
