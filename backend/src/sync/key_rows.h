// The key rows and epoch columns the sync key code reads and writes: `sync_keys` rows by role, the
// epoch secrets "epoch_secret_<N>", and `current_epoch` / `user_id` of the `sync_state` row.
//
// Each forwards to the sync configuration's accessor of the same name (sync/config/sync_config.h),
// which new code calls directly. Every caller holds the database mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "error/error.h"
#include "sync/primitives/secret_bytes.h"

namespace velbrin::sync::key_rows {

using primitives::Key32;
using primitives::SecretBytes;

// The key_data of a row, nothing when no row has the role, or the database error.
[[nodiscard]] Result<std::optional<SecretBytes>> load_key_row(const db::Connection& conn, std::string_view role);
[[nodiscard]] Result<void> store_key_row(const db::Connection& conn, std::string_view role,
                                         std::span<const std::uint8_t> key, std::int64_t created_at);

std::string epoch_secret_role(std::int64_t epoch);
// The 32 bytes of epoch N; nothing when absent or of another length.
[[nodiscard]] Result<std::optional<Key32>> load_epoch_secret(const db::Connection& conn, std::int64_t epoch);
[[nodiscard]] Result<void> store_epoch_secret(const db::Connection& conn, std::int64_t epoch, const Key32& secret);

[[nodiscard]] Result<std::int64_t> current_epoch(const db::Connection& conn);
[[nodiscard]] Result<void> raise_current_epoch(const db::Connection& conn, std::int64_t epoch);

// user_id of the sync_state row (creating the row with its defaults when missing).
[[nodiscard]] Result<std::optional<std::string>> load_user_id(const db::Connection& conn);

}  // namespace velbrin::sync::key_rows
