// Bech32 (BIP-173, not Bech32m) over 8-bit data, as the age key texts use it. The 90-character
// limit of BIP-173 is not applied (age's texts are shorter anyway, and age itself lifts it).
//
//   auto text = bech32_encode("age", pub);              // "age1..." in lower case
//   auto dec = bech32_decode(text);                      // hrp as written, data bytes
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"
#include "sync/primitives/secret_bytes.h"

namespace velbrin::sync::primitives {

struct Bech32Decoded {
  std::string hrp;   // exactly as it appears in the text (the text is all one case)
  SecretBytes data;  // may hold a secret key
};

// hrp must be printable ASCII without upper-case letters; the result is lower case.
[[nodiscard]] Result<std::string> bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data);

[[nodiscard]] Result<Bech32Decoded> bech32_decode(std::string_view text);

}  // namespace velbrin::sync::primitives
