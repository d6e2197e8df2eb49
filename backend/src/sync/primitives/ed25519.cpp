/*
 * Makes, stores and uses Ed25519 keys through libsodium. A generated key is a random seed passed
 * through from_seed, so new and restored keys are built alike, and seed() reads that seed back out
 * of the secret half.
 */
#include "sync/primitives/ed25519.h"

#include <sodium.h>

#include "sync/primitives/random.h"

namespace velbrin::sync::primitives {

Ed25519SigningKey Ed25519SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  Ed25519SigningKey k;
  crypto_sign_ed25519_seed_keypair(k.public_.data(), k.secret_.data(), seed.data());
  return k;
}

Ed25519SigningKey Ed25519SigningKey::generate() {
  SecretArray<32> seed;
  random_bytes(seed.span());
  return from_seed(seed.span());
}

SecretArray<32> Ed25519SigningKey::seed() const {
  SecretArray<32> s;
  crypto_sign_ed25519_sk_to_seed(s.data(), secret_.data());
  return s;
}

Ed25519Signature Ed25519SigningKey::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature sig;
  // No ensure_sodium() is needed here: a key can only start in from_seed, which has already called
  // it.
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace velbrin::sync::primitives
