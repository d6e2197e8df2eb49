/*
 * Brings the local database file in line with the account's lock setting. follow_account_lock
 * gathers three facts, the setting, the file's form and a key proven to open it, and decide turns
 * them into at most one action without touching anything. Sharing only writes the setting; the
 * other actions swap in an in-memory connection, rewrite the file, reopen it and then tidy the
 * records inside it. The order matters: the key is kept right after the rewrite, and the records
 * can be written only once the file is live again.
 */
#include "account_lock/follow.h"

#include "account_lock/encryption_commands.h"
#include "account_lock/lock_commands.h"
#include "account_lock/reopen.h"
#include "account_lock/unlock_key.h"
#include "crypto/keyed_open.h"
#include "crypto/rekey.h"
#include "db/open.h"

namespace velbrin::account_lock {

std::string_view describe(const LockAction& action) {
  switch (action.kind) {
    case LockAction::Kind::Lock: return "locked this device's file";
    case LockAction::Kind::Rekey: return "re-keyed this device's file";
    case LockAction::Kind::Unlock: return "unlocked this device's file";
    case LockAction::Kind::Share: return "shared this device's lock with the account";
  }
  return "";
}

// Without a key that opens it, an encrypted file is left alone whatever the setting says. With the
// setting on "new", a plaintext file gives Lock with "new", a file opened by "old" gives Rekey
// from "old" to "new", and one opened by "new" gives nothing.
std::optional<LockAction> decide(const std::optional<AccountLock>& setting, bool encrypted,
                                 const std::optional<std::string>& k) {
  using K = LockAction::Kind;
  if (!setting) {
    if (encrypted && k) return LockAction{K::Share, *k, {}};
    return std::nullopt;
  }
  // A lock that is on but has no passphrase counts as off, as there is nothing to encrypt with.
  if (!setting->on || !setting->passphrase) {
    if (encrypted && k) return LockAction{K::Unlock, *k, {}};
    return std::nullopt;
  }
  const std::string& p = *setting->passphrase;
  if (!encrypted) return LockAction{K::Lock, {}, p};
  if (!k || *k == p) return std::nullopt;
  return LockAction{K::Rekey, *k, p};
}

namespace {

// The first candidate key that opens the file: the remembered unlock key, then the key store's.
std::optional<std::string> find_key(const std::string& path, const crypto::DatabaseKeyStore& keys) {
  std::optional<std::string> found;
  // Each candidate is tried on the file itself, since a remembered or stored key may be out of
  // date after a change of passphrase.
  if (auto k = remembered_unlock_key(); k && crypto::open_keyed(path, *k)) found = std::move(k);
  auto stored = keys.load(path);  // asked even when the remembered key works
  if (!found && stored && crypto::open_keyed(path, *stored)) found = std::move(stored);
  return found;
}

}  // namespace

Result<std::optional<LockAction>> follow_account_lock(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                      const crypto::DatabaseKeyStore& keys) {
  using K = LockAction::Kind;
  auto g = db.lock();
  if (!g) return fail(g.error());
  auto path = read_database_path(g->conn());
  if (!path) return fail(path.error());
  // An empty path means no file is live, for example while the app is locked, so there is nothing
  // to compare.
  if (path->empty()) return std::optional<LockAction>{};
  const auto setting = read_lock_setting(g->conn());
  const bool encrypted = crypto::looks_encrypted(*path);
  const std::optional<std::string> k = encrypted ? find_key(*path, keys) : std::nullopt;
  auto action = decide(setting, encrypted, k);
  if (!action) return std::optional<LockAction>{};

  // Sharing leaves the file as it is, so it returns before the live connection is swapped out.
  if (action->kind == K::Share) {
    if (auto r = store_lock_setting(g->conn(), &engine, {action->current_key, true}); !r) return fail(r.error());
    return action;
  }

  auto mem = db::open_in_memory();
  if (!mem) return fail(mem.error());
  (void)g->replace(std::move(*mem));

  Result<void> changed;
  // new_key opens the file if the rewrite succeeds, old_key if it fails. Absent means plaintext:
  // Lock leaves old_key unset and Unlock leaves new_key unset.
  std::optional<std::string> new_key, old_key;
  switch (action->kind) {
    case K::Lock:
      changed = crypto::encrypt_plaintext_database(*path, action->passphrase);
      new_key = action->passphrase;
      break;
    case K::Rekey:
      changed = crypto::rekey_database(*path, action->current_key, action->passphrase);
      new_key = action->passphrase;
      old_key = action->current_key;
      break;
    // Only Unlock gets here, as Share has already returned. The passphrase is scrubbed from the
    // copy that becomes the plaintext file.
    default:
      changed = crypto::rekey_database(*path, action->current_key, std::nullopt,
                                       [](const db::Connection& c) { return scrub_lock_passphrase(c); });
      old_key = action->current_key;
      break;
  }
  const std::string_view prefix = new_key ? account_lock::kNowEncrypted : account_lock::kNowPlain;
  // Holds the earliest failure after the rewrite. Later steps still run, so one failed record does
  // not stop the others from being updated.
  std::optional<Error> first;
  // The file has its new form: the key that opens it is kept before anything else can fail.
  if (changed) {
    if (new_key) {
      if (auto s = keys.save(*new_key); !s) first = Error{std::string(prefix) + s.error().message};
    } else {
      keys.delete_key();
    }
    remember_unlock_key(new_key);
  }
  // After a failed Rekey from "old" to "new" this opens with "old"; after a successful one, with
  // "new".
  auto reopened = reopen_database(*path, changed ? new_key : old_key);
  if (!reopened) {
    account_lock::set_pending_unlock(*path);
    return fail(changed ? std::string(prefix) + reopened.error().message : reopened.error().message);
  }
  (void)g->replace(std::move(*reopened));
  if (!changed) return fail(changed.error());

  // Rekey skips this because the file was encrypted before and still is. Lock writes true and
  // Unlock false.
  if (action->kind != K::Rekey) {
    if (auto r = set_encryption_enabled(g->conn(), action->kind == K::Lock); !r && !first)
      first = Error{std::string(prefix) + r.error().message};
  }
  if (action->kind == K::Unlock) {
    if (auto r = rewrite_lock_ops(g->conn()); !r && !first) first = Error{std::string(prefix) + r.error().message};
  } else {
    // The file now follows the newest lock operation: the passphrases of earlier ones go.
    if (auto r = scrub_older_lock_ops(g->conn()); !r && !first)
      first = Error{std::string(prefix) + r.error().message};
  }
  if (first) return fail(*first);
  return action;
}

}  // namespace velbrin::account_lock
