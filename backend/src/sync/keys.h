// The account's and this device's long-lived sync keys, and their rows in `sync_keys`.
//
//   auto phrase = keys::sync_generate_phrase();                  // 24 words, nothing stored
//   auto m = primitives::Mnemonic::parse(phrase.str());
//   keys::store_user_keys_from_phrase(conn, *m);                 // phrase row + four key rows
//   auto user = keys::load_user_keys(conn);                      // Result<optional<UserKeys>>
//   auto device = keys::load_device_keys(conn);                  // Result<optional<DeviceKeys>>
//
// Every function that takes a connection expects the caller to hold the database mutex. Key sets
// are values: copies are cheap and each copy wipes its secret bytes when dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.h"
#include "error/error.h"
#include "sync/primitives/bip39.h"
#include "sync/primitives/ed25519.h"
#include "sync/primitives/secret_bytes.h"
#include "sync/primitives/uuid.h"

namespace velbrin::sync::keys {

using primitives::Ed25519SigningKey;
using primitives::Key32;
using primitives::Mnemonic;
using primitives::SecretString;
using primitives::Uuid;

struct UserKeys {
  Ed25519SigningKey user_sign;
  Key32 user_kex;
  Key32 content_master_key;
  Key32 meta_key;
  std::optional<Uuid> user_id;
};

struct DeviceKeys {
  Ed25519SigningKey device_sign;
  Key32 device_kex;
  Uuid device_id;
};

struct UserKeyMaterial {
  UserKeys keys;
  std::optional<SecretString> phrase;
};

// Row roles of sync_keys.
inline constexpr std::string_view kRolePhrase = "bip39_phrase";
inline constexpr std::string_view kRoleUserSign = "user_sign_priv";
inline constexpr std::string_view kRoleUserKex = "user_kex_priv";
inline constexpr std::string_view kRoleContentMaster = "content_master_key";
inline constexpr std::string_view kRoleMetaKey = "meta_key";
inline constexpr std::string_view kRoleDeviceSign = "device_sign_priv";
inline constexpr std::string_view kRoleDeviceId = "device_id";
inline constexpr std::string_view kRoleDeviceKex = "device_kex_priv";

// A new 24-word phrase from 32 random bytes; nothing is stored.
[[nodiscard]] SecretString sync_generate_phrase();

[[nodiscard]] UserKeys derive_user_keys(const Mnemonic& mnemonic);
[[nodiscard]] DeviceKeys generate_device_identity();

[[nodiscard]] Result<std::optional<UserKeyMaterial>> load_user_key_material(const db::Connection& conn);
[[nodiscard]] Result<std::optional<UserKeys>> load_user_keys(const db::Connection& conn);
[[nodiscard]] Result<std::optional<SecretString>> load_phrase(const db::Connection& conn);
[[nodiscard]] bool user_keys_in_database(const db::Connection& conn);
[[nodiscard]] Result<std::optional<DeviceKeys>> load_device_keys(const db::Connection& conn);
[[nodiscard]] Result<void> store_device_keys(const db::Connection& conn, const DeviceKeys& keys);
[[nodiscard]] Result<void> store_user_keys_from_phrase(const db::Connection& conn, const Mnemonic& mnemonic);
[[nodiscard]] Result<void> store_user_keys(const db::Connection& conn, const UserKeys& keys);
[[nodiscard]] Result<void> write_user_key_rows(const db::Connection& conn, const UserKeys& keys,
                                               const std::optional<std::string_view>& phrase);

// Milliseconds since the Unix epoch; a clock that reads before 1970 gives 0.
[[nodiscard]] std::int64_t now_ms();

// Tests only: lets the warn-once notice of load_user_keys fire again.
void reset_warn_once_for_tests();

}  // namespace velbrin::sync::keys
