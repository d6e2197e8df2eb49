// X25519 (RFC 7748) on libsodium. Secrets are used as given: the function clamps the scalar.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "sync/primitives/secret_bytes.h"

namespace velbrin::sync::primitives {

using X25519PublicKey = std::array<std::uint8_t, 32>;

// secret * basepoint (u = 9).
[[nodiscard]] X25519PublicKey x25519_public(std::span<const std::uint8_t, 32> secret);

// The shared secret, or nothing when it is all zeros (the peer sent a low-order point, which
// would make the result independent of our secret).
[[nodiscard]] std::optional<Key32> x25519_shared(std::span<const std::uint8_t, 32> secret,
                                                 std::span<const std::uint8_t, 32> peer_public);

}  // namespace velbrin::sync::primitives
