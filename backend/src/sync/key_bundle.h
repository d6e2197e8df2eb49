// Pairing: the KeyBundle an enrolled device seals to a joining device's ephemeral X25519 key, the
// six-digit comparison code both devices show, and the pairing proof that binds the ephemeral key
// to the pairing code itself.
//
// Enrolled device:                                   Joining device:
//   code = compute_pair_sas(token, eph_pub)            code = compute_pair_sas(token, eph_pub)
//   verify_pair_proof(secret, token, eph_pub, mac)     mac = compute_pair_proof(secret, token, eph_pub)
//   b = KeyBundle::from_user_keys(user)                b = open_key_bundle(sealed, eph_secret)
//   b = std::move(*b).with_device(seed, id)            b->device_identity(); b->epoch_secrets();
//    .with_epoch_secrets(held)                         std::move(*b).user_keys()
//   sealed = seal_key_bundle(b, eph_pub)
//
// The comparison code alone does not stop a relay that substitutes its own ephemeral key: six
// digits fall to about a million tries. The pair secret travels only inside the pairing code
// (shown on screen, never sent to the relay); the joining device proves with it that the key is
// its own, and the enrolled device refuses a key whose proof fails before anything is sealed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "sync/keys.h"
#include "sync/primitives/secret_bytes.h"
#include "sync/primitives/uuid.h"

namespace velbrin::sync::pairing {

using primitives::Key32;
using primitives::SecretString;
using primitives::Uuid;

struct DeviceIdentity {
  Key32 device_sign_seed;
  Uuid device_id;
};

struct EpochSecret {
  std::int64_t epoch = 0;
  Key32 secret;
};

class KeyBundle {
 public:
  [[nodiscard]] static Result<KeyBundle> from_user_keys(const keys::UserKeys& user);
  [[nodiscard]] KeyBundle with_device(std::span<const std::uint8_t, 32> device_sign_seed, const Uuid& device_id) &&;
  // The secrets of the epochs after 0 that the enrolled device holds, so that a device paired
  // after a rotation reads and writes under the account's current epoch, not epoch 0.
  [[nodiscard]] KeyBundle with_epoch_secrets(const std::vector<EpochSecret>& secrets) &&;

  [[nodiscard]] Result<std::optional<DeviceIdentity>> device_identity() const;
  [[nodiscard]] Result<std::vector<EpochSecret>> epoch_secrets() const;
  [[nodiscard]] Result<keys::UserKeys> user_keys() &&;

  // Compact JSON: the seven fields in order, then "epoch_secrets" only when there are any.
  [[nodiscard]] std::string to_json() const;

  // Field access for the reader and for tests.
  struct EpochSecretText {
    std::int64_t epoch = 0;
    SecretString secret;
  };
  SecretString user_sign_priv, user_kex_priv, content_master_key, meta_key;
  std::string user_id;
  SecretString device_sign_priv;
  std::string device_id;
  std::vector<EpochSecretText> epoch_secret_texts;

 private:
  friend Result<KeyBundle> parse_key_bundle(std::span<const std::uint8_t> json);
  KeyBundle() = default;
};

[[nodiscard]] Result<KeyBundle> parse_key_bundle(std::span<const std::uint8_t> json);
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_key_bundle(const KeyBundle& bundle,
                                                                std::span<const std::uint8_t, 32> recipient_pub);
[[nodiscard]] Result<KeyBundle> open_key_bundle(std::span<const std::uint8_t> sealed,
                                                std::span<const std::uint8_t, 32> recipient_secret);

// Six ASCII digits from BLAKE3(label || token text || "\n" || base64(eph_pub)).
[[nodiscard]] std::string compute_pair_sas(const Uuid& pair_token, std::span<const std::uint8_t, 32> ephemeral_pub);
// The 97-byte message compute_pair_sas hashes (exposed so that tests can hash it elsewhere).
[[nodiscard]] std::string pair_sas_message(const Uuid& pair_token, std::span<const std::uint8_t, 32> ephemeral_pub);

// Pairing proof: HMAC-SHA256(pair secret, proof label || token text || the 32 key bytes).
[[nodiscard]] Key32 generate_pair_secret();
[[nodiscard]] std::array<std::uint8_t, 32> compute_pair_proof(const Key32& pair_secret, const Uuid& pair_token,
                                                              std::span<const std::uint8_t, 32> ephemeral_pub);
[[nodiscard]] bool verify_pair_proof(const Key32& pair_secret, const Uuid& pair_token,
                                     std::span<const std::uint8_t, 32> ephemeral_pub,
                                     std::span<const std::uint8_t> proof);
// The pair secret's text in the pairing code: padded base64 of 32 bytes.
[[nodiscard]] Result<Key32> decode_pair_secret(std::string_view text);

}  // namespace velbrin::sync::pairing
