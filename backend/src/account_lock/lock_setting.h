// The account's lock as the synced setting `account_lock`, and the device-local flag
// `encryption_enabled`: reading, writing and emitting them, and scrubbing the passphrase out of
// stored lock operations once the lock is off.
//
//   account_lock::store_lock_setting(conn, &engine, {.passphrase = p, .on = true});
//   auto lock = account_lock::read_lock_setting(conn);   // absent: no (readable) setting
//   auto n = account_lock::rewrite_lock_ops(conn);        // after the lock went off
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "error/error.h"
#include "op_log/engine.h"

namespace velbrin::account_lock {

// Off: on false, no passphrase. On: on true with a passphrase.
struct AccountLock {
  std::optional<std::string> passphrase;
  bool on = false;
  bool operator==(const AccountLock&) const = default;
};

inline constexpr std::string_view kLockKey = "account_lock";
inline constexpr std::string_view kOffText = R"({"on":false})";

// {"on":true,"passphrase":"..."} when on with a passphrase, {"on":false} otherwise.
std::string lock_to_json(const AccountLock& lock);
// A JSON object with a boolean "on"; "on" true needs a non-empty text "passphrase". Anything else
// is no setting.
std::optional<AccountLock> parse_lock(std::string_view text);

// "SELECT value FROM settings WHERE key = ?1"; every failure reads as no setting.
std::optional<AccountLock> read_lock_setting(const db::Connection& conn);
// Writes the row and, with an engine, records it as a setting operation and scrubs the passphrase
// out of every earlier lock operation (scrub_older_lock_ops).
[[nodiscard]] Result<void> store_lock_setting(const db::Connection& conn, op_log::OpLogEngine* engine,
                                              const AccountLock& lock);
// encryption_enabled = "true" / "false" (device-local, never recorded).
[[nodiscard]] Result<void> set_encryption_enabled(const db::Connection& conn, bool enabled);
// Every stored account_lock setting_op whose value is on with a passphrase gets the value
// {"on":false}; answers how many were rewritten.
[[nodiscard]] Result<std::int64_t> rewrite_lock_ops(const db::Connection& conn);
// Every stored account_lock setting_op but the newest (by hlc_ts, then insertion) whose value
// carries a passphrase gets the off value, in the form it was stored (text or object); answers
// how many were rewritten. Run whenever a new lock value is recorded or followed.
[[nodiscard]] Result<std::int64_t> scrub_older_lock_ops(const db::Connection& conn);
// Removes the passphrase from the settings row and every stored lock operation; the decrypt runs
// it on the plaintext copy before that copy replaces the file.
[[nodiscard]] Result<void> scrub_lock_passphrase(const db::Connection& conn);
// The main database's file from "PRAGMA database_list" ("" for an in-memory connection).
[[nodiscard]] Result<std::string> read_database_path(const db::Connection& conn);

}  // namespace velbrin::account_lock
