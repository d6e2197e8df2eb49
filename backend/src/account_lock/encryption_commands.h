// The database encryption commands: turn encryption on with a passphrase, change it, turn it off,
// and ask whether the file needs a key. Each closes the live file by swapping an in-memory
// connection into the shared handle, has the store rewrite the file, reopens it and swaps it back,
// then brings this device's records in line (encryption_enabled, the account's lock, the
// remembered keys).
//
//   if (auto r = account_lock::setup_encryption(*db, *engine, passphrase); !r) reply(r.error().message);
//
// Once the file has been rewritten, the key that now opens it is remembered at once (key file and
// unlock slot), and every later failure says that the file has changed, so the user is never left
// guessing which passphrase the file wants. A reopen that fails leaves the stand-in live and the
// file's path in PendingUnlock, so the lock screen can open it again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account_lock/lock_setting.h"
#include "db/handle.h"
#include "db/progress.h"
#include "error/error.h"
#include "op_log/engine.h"

namespace velbrin::account_lock {

inline constexpr std::size_t kMinPassphraseChars = 8;

// Unicode scalar values of UTF-8 text (bytes that do not continue a sequence).
std::size_t count_chars(std::string_view text);

// Progress, when given, is the file rewrite's (crypto/rekey.h): from 0 to the total once the new
// file is in place and opened; a refused or failed change may stop short of the total.
[[nodiscard]] Result<void> setup_encryption(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view passphrase,
                                            const db::ProgressFn& progress = {});
[[nodiscard]] Result<void> change_passphrase(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view current,
                                             std::string_view next, const db::ProgressFn& progress = {});
[[nodiscard]] Result<void> remove_encryption(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view current,
                                             const db::ProgressFn& progress = {});
[[nodiscard]] Result<bool> check_encryption_status(db::DbHandle& db);

// Steps 1 to 12 of setup_encryption; a failure to keep the key for the next launch is answered in
// key_save_error (the command itself succeeded).
[[nodiscard]] Result<void> encrypt_open_database(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                 std::string_view passphrase, std::string* key_save_error = nullptr,
                                                 const db::ProgressFn& progress = {});
// Re-keys the live file to next, or decrypts it when next is absent (the passphrase is scrubbed from
// the plaintext copy first).
[[nodiscard]] Result<void> rekey_open_database(db::DbHandle& db, std::string_view current,
                                               const std::optional<std::string>& next,
                                               std::string* key_save_error = nullptr,
                                               const db::ProgressFn& progress = {});
[[nodiscard]] Result<void> decrypt_open_database(db::DbHandle& db, std::string_view current,
                                                 const db::ProgressFn& progress = {});
[[nodiscard]] Result<void> apply_account_lock(db::DbHandle& db, op_log::OpLogEngine& engine,
                                              const account_lock::AccountLock& mode);

// The prefixes of failures after the file has changed.
inline constexpr std::string_view kNowEncrypted = "the database file is now encrypted under the new passphrase, but ";
inline constexpr std::string_view kNowPlain = "the database file is now unencrypted, but ";

}  // namespace velbrin::account_lock
