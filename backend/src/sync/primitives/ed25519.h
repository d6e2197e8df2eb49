// Ed25519 (RFC 8032, no prehash, no context) on libsodium.
//
//   auto key = Ed25519SigningKey::from_seed(seed);      // the 32-byte seed is all that is stored
//   auto sig = key.sign(message);                       // 64 bytes, R then S
//   bool ok = ed25519_verify(key.public_key(), message, sig);
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <span>

#include "sync/primitives/secret_bytes.h"

namespace velbrin::sync::primitives {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

class Ed25519SigningKey {
 public:
  // A key from its 32-byte secret seed; the public key is derived from it.
  static Ed25519SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
  static Ed25519SigningKey generate();

  SecretArray<32> seed() const;
  const Ed25519PublicKey& public_key() const { return public_; }
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519SigningKey() = default;
  SecretArray<64> secret_;  // libsodium's form: seed || public key
  Ed25519PublicKey public_{};
};

inline void PrintTo(const Ed25519SigningKey&, std::ostream* os) { *os << "<Ed25519 signing key>"; }

// False for an invalid or small-order public key, a non-canonical signature or a mismatch.
[[nodiscard]] bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t, 64> signature);

}  // namespace velbrin::sync::primitives
