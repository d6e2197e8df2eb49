// Key epochs. Epoch 0 is keyed by the user keys from the phrase; every epoch N >= 1 by a random
// 32-byte secret (row "epoch_secret_<N>") from which its content, meta and user-signing keys are
// derived. Secrets travel between devices only wrapped in age files to one X25519 recipient; the
// recovery key (derived from the phrase, never stored) receives a copy of each.
//
//   auto key = epoch::content_master_key_for_epoch(conn, user, op.epoch);  // optional key
//   auto wrapped = epoch::wrap_epoch_secret(secret, device_kex_pub);
//   auto secret = epoch::unwrap_epoch_secret(device.device_kex, wrapped);
//
// The look-ups and the recovery derivations take the caller's connection (mutex held); wrapping,
// unwrapping and derivation touch no shared state and run with the mutex released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "db/sqlite.h"
#include "error/error.h"
#include "sync/keys.h"
#include "sync/primitives/ed25519.h"
#include "sync/primitives/secret_bytes.h"
#include "sync/primitives/x25519.h"

namespace velbrin::sync::epoch {

using primitives::Ed25519SigningKey;
using primitives::Key32;

struct EpochKeys {
  Key32 content_master;
  Key32 meta_key;
  Ed25519SigningKey user_sign;
};

[[nodiscard]] EpochKeys derive_epoch_keys(std::span<const std::uint8_t, 32> secret);

[[nodiscard]] Result<std::optional<Key32>> content_master_key_for_epoch(const db::Connection& conn,
                                                                       const keys::UserKeys& user,
                                                                       std::int64_t epoch);
[[nodiscard]] Result<std::optional<Key32>> meta_key_for_epoch(const db::Connection& conn, const keys::UserKeys& user,
                                                             std::int64_t epoch);
[[nodiscard]] Result<std::optional<Ed25519SigningKey>> user_signing_key_for_epoch(const db::Connection& conn,
                                                                                 const keys::UserKeys& user,
                                                                                 std::int64_t epoch);

[[nodiscard]] Result<std::vector<std::uint8_t>> wrap_epoch_secret(std::span<const std::uint8_t, 32> secret,
                                                                  std::span<const std::uint8_t, 32> recipient_pub);
[[nodiscard]] Result<Key32> unwrap_epoch_secret(std::span<const std::uint8_t, 32> recipient_secret,
                                                std::span<const std::uint8_t> wrapped);

[[nodiscard]] Key32 derive_recovery_kex_secret(std::span<const std::uint8_t, 64> bip39_seed);
[[nodiscard]] Result<std::optional<Key32>> recovery_kex_secret_from_phrase(const db::Connection& conn);
[[nodiscard]] Result<std::optional<primitives::X25519PublicKey>> recovery_kex_public_from_phrase(
    const db::Connection& conn);

// doc_id_ct: padded base64 of HMAC-SHA256 under an epoch's meta key over a document id text.
[[nodiscard]] std::string doc_id_ct(const Key32& meta_key, std::string_view doc_id);
// blob_hash: lower-case hex BLAKE3 of sealed bytes.
[[nodiscard]] std::string blob_hash(std::span<const std::uint8_t> sealed);

}  // namespace velbrin::sync::epoch
