#include "sync/primitives/x25519.h"

#include <sodium.h>

#include "sync/primitives/random.h"

namespace velbrin::sync::primitives {

X25519PublicKey x25519_public(std::span<const std::uint8_t, 32> secret) {
  ensure_sodium();
  X25519PublicKey pub;
  crypto_scalarmult_curve25519_base(pub.data(), secret.data());
  return pub;
}

std::optional<Key32> x25519_shared(std::span<const std::uint8_t, 32> secret,
                                   std::span<const std::uint8_t, 32> peer_public) {
  ensure_sodium();
  Key32 shared;
  // libsodium already answers -1 for an all-zero result; the explicit test keeps the rule visible
  // and independent of the library version.
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), peer_public.data()) != 0) return std::nullopt;
  if (sodium_is_zero(shared.data(), shared.size())) return std::nullopt;
  return shared;
}

}  // namespace velbrin::sync::primitives
