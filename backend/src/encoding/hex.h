// Lower-case hexadecimal, the text form of digests, nonces and blob hashes.
//
//   std::string h = encoding::hex_encode(digest);          // "00ff..."
//   auto bytes = encoding::hex_decode("00FF");             // either case accepted on input
//   encoding::is_lower_hex64(h)                            // a 32-byte digest in its written form
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace velbrin::encoding {

[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

// Even length, digits 0-9 a-f A-F only.
[[nodiscard]] Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Exactly 64 characters of 0-9 a-f.
[[nodiscard]] bool is_lower_hex64(std::string_view text);

}  // namespace velbrin::encoding
