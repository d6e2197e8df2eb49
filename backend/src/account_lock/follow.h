// The account-wide lock follower: once per sync tick it compares this device's lodrane.db with the
// account's `account_lock` setting and encrypts, re-keys or decrypts the file to match, or shares
// this device's lock with an account that has none yet.
//
//   auto done = account_lock::follow_account_lock(*db, *engine, crypto::SystemKeyStore{});
//   if (!done) log->warn("account lock: could not follow the account's lock: {}", done.error().message);
//   else if (*done) log->info("account lock: {}", account_lock::describe(**done));
//
// The database mutex is held for the whole run, the rewrite included; while the file is rewritten
// the handle holds a bare in-memory connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account_lock/lock_setting.h"
#include "crypto/key_store.h"
#include "db/handle.h"
#include "error/error.h"
#include "op_log/engine.h"

namespace velbrin::account_lock {

struct LockAction {
  enum class Kind { Lock, Rekey, Unlock, Share };
  Kind kind;
  std::string current_key;  // Rekey, Unlock, Share
  std::string passphrase;   // Lock, Rekey
  bool operator==(const LockAction&) const = default;
};

// "locked this device's file", "re-keyed this device's file", "unlocked this device's file",
// "shared this device's lock with the account".
std::string_view describe(const LockAction& action);

// The decision table: the setting, whether the file is encrypted, and the key that opens it.
std::optional<LockAction> decide(const std::optional<AccountLock>& setting, bool encrypted,
                                 const std::optional<std::string>& current_key);

// Nothing to do (absent), the action carried out, or the error text.
[[nodiscard]] Result<std::optional<LockAction>> follow_account_lock(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                                    const crypto::DatabaseKeyStore& keys);

}  // namespace velbrin::account_lock
