/*
 * Turns encryption of the live database file on, changes its passphrase, turns it off, and answers
 * whether the file needs a key. Setup, change and removal pass the rewrite to
 * encrypt_open_database or rekey_open_database; change and removal then use apply_account_lock to
 * bring the stored lock and the remembered key in line. Both rewriting functions keep one hold on
 * the handle from reading the path until the reopened connection is in. The path has to be read
 * first, because the in-memory connection that replaces the file reports an empty one.
 */
#include "account_lock/encryption_commands.h"

#include <fmt/format.h>

#include "account_lock/lock_commands.h"
#include "account_lock/reopen.h"
#include "account_lock/unlock_key.h"
#include "crypto/key_store.h"
#include "crypto/keyed_open.h"
#include "crypto/rekey.h"
#include "db/open.h"

namespace velbrin::account_lock {

namespace {

Error after_change(std::string_view prefix, const Error& e) { return Error{std::string(prefix) + e.message}; }

}  // namespace

// Counts each byte whose top two bits are not 10. For "é", stored as C3 A9, C3 masks to C0 and
// counts while A9 masks to 80 and does not, giving 1. Empty text gives 0.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

Result<void> encrypt_open_database(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view passphrase,
                                   std::string* key_save_error, const db::ProgressFn& progress) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  auto path = database_path(g->conn());
  if (!path) return fail(path.error());
  if (path->empty()) return fail("unlock the app first");
  if (crypto::looks_encrypted(*path)) return fail("the lock is already on");

  // Opened before the live connection is given up, so a failure here leaves the file open and
  // unchanged.
  auto mem = db::open_in_memory();
  if (!mem) return fail(mem.error());
  (void)g->replace(std::move(*mem));  // the file's connection closes here

  const std::string key(passphrase);
  auto changed = crypto::encrypt_plaintext_database(*path, key, progress);
  if (changed) {
    // A failed save is only noted, because the file is already encrypted and the remaining steps
    // must still run.
    if (auto s = crypto::save_database_key(key); !s && key_save_error) *key_save_error = s.error().message;
    account_lock::remember_unlock_key(key);
  }
  // The key must match the form the file has now: the new key after a successful rewrite, none
  // when the rewrite failed and the file is still plaintext.
  auto reopened = account_lock::reopen_database(*path, changed ? std::optional<std::string>(key) : std::nullopt);
  if (!reopened) {
    set_pending_unlock(*path);
    return changed ? fail(after_change(kNowEncrypted, reopened.error())) : fail(reopened.error());
  }
  (void)g->replace(std::move(*reopened));
  if (!changed) return fail(changed.error());

  // Both records go into the reopened file, so they can only be written after the swap.
  if (auto r = account_lock::set_encryption_enabled(g->conn(), true); !r)
    return fail(after_change(kNowEncrypted, r.error()));
  if (auto r = account_lock::store_lock_setting(g->conn(), &engine, {key, true}); !r)
    return fail(after_change(kNowEncrypted, r.error()));
  return ok();
}

Result<void> setup_encryption(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view passphrase,
                              const db::ProgressFn& progress) {
  if (count_chars(passphrase) < kMinPassphraseChars)
    return fail(fmt::format("the passphrase needs at least {} characters", kMinPassphraseChars));
  std::string key_error;
  if (auto r = encrypt_open_database(db, engine, passphrase, &key_error, progress); !r) return r;
  // Reached only when the file and its records are done, so this error means encryption is on but
  // the key was not kept.
  if (!key_error.empty()) return fail("encryption succeeded but failed to store key in keyring: " + key_error);
  return ok();
}

Result<void> rekey_open_database(db::DbHandle& db, std::string_view current, const std::optional<std::string>& next,
                                 std::string* key_save_error, const db::ProgressFn& progress) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  auto path = database_path(g->conn());
  if (!path) return fail(path.error());
  if (path->empty()) return fail("unlock the app first");
  // Tries the passphrase on a separate connection while the live one is still in place, so a wrong
  // one is refused before anything is closed.
  if (!crypto::open_keyed(*path, current)) return fail("that is not the current passphrase");

  auto mem = db::open_in_memory();
  if (!mem) return fail(mem.error());
  (void)g->replace(std::move(*mem));

  // Used only when decrypting: the stored lock setting and its recorded operations contain the
  // passphrase, which would otherwise be readable in the plaintext file.
  const crypto::PlainCopyScrub scrub = [](const db::Connection& c) { return account_lock::scrub_lock_passphrase(c); };
  auto changed = crypto::rekey_database(*path, current, next, next ? crypto::PlainCopyScrub{} : scrub, progress);
  const std::string_view prefix = next ? kNowEncrypted : kNowPlain;
  if (changed) {
    if (next) {
      if (auto s = crypto::save_database_key(*next); !s && key_save_error) *key_save_error = s.error().message;
    } else {
      crypto::delete_database_key();
    }
    account_lock::remember_unlock_key(next);
  }
  // Changing "old" to "new" reopens with "new" on success and "old" on failure. A successful
  // decryption gives no key, as next is absent.
  std::optional<std::string> reopen_key = changed ? next : std::optional<std::string>(std::string(current));
  auto reopened = account_lock::reopen_database(*path, reopen_key);
  if (!reopened) {
    set_pending_unlock(*path);
    return changed ? fail(after_change(prefix, reopened.error())) : fail(reopened.error());
  }
  (void)g->replace(std::move(*reopened));
  if (!changed) return fail(changed.error());
  return ok();
}

Result<void> decrypt_open_database(db::DbHandle& db, std::string_view current, const db::ProgressFn& progress) {
  if (auto r = rekey_open_database(db, current, std::nullopt, nullptr, progress); !r) return r;
  auto g = db.lock();
  // The rewrite's hold on the handle ended when it returned, so this is a second one, and a
  // failure from here on must say the file is already plaintext.
  if (!g) return fail(after_change(kNowPlain, g.error()));
  if (auto r = account_lock::set_encryption_enabled(g->conn(), false); !r) return fail(after_change(kNowPlain, r.error()));
  return ok();
}

// Updates records only and never touches the file's form, so callers must have rewritten the file
// to match mode beforehand.
Result<void> apply_account_lock(db::DbHandle& db, op_log::OpLogEngine& engine, const account_lock::AccountLock& mode) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  if (auto r = account_lock::store_lock_setting(g->conn(), &engine, mode); !r) return r;
  account_lock::remember_unlock_key(mode.on ? mode.passphrase : std::nullopt);
  if (!mode.on) {
    // Storing the setting scrubs only operations older than the newest; this pass covers them all,
    // so none keeps a passphrase once the lock is off.
    if (auto r = account_lock::rewrite_lock_ops(g->conn()); !r) return fail(r.error());
  }
  return ok();
}

Result<void> change_passphrase(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view current,
                               std::string_view next, const db::ProgressFn& progress) {
  if (count_chars(next) < kMinPassphraseChars)
    return fail(fmt::format("the new passphrase needs at least {} characters", kMinPassphraseChars));
  const std::string next_key(next);
  std::string key_error;
  if (auto r = rekey_open_database(db, current, next_key, &key_error, progress); !r) return r;
  // The account's lock is stored before a key-saving failure is reported, so that failure cannot
  // leave the setting on the old passphrase.
  if (auto r = apply_account_lock(db, engine, {next_key, true}); !r) return fail(after_change(kNowEncrypted, r.error()));
  if (!key_error.empty())
    return fail("the passphrase changed, but it could not be kept for the next launch, which will ask for it: " +
                key_error);
  return ok();
}

Result<void> remove_encryption(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view current,
                               const db::ProgressFn& progress) {
  if (auto r = decrypt_open_database(db, current, progress); !r) return r;
  // The empty braces make an AccountLock that is off and has no passphrase.
  if (auto r = apply_account_lock(db, engine, {}); !r) return fail(after_change(kNowPlain, r.error()));
  return ok();
}

Result<bool> check_encryption_status(db::DbHandle& db) {
  std::string path;
  {
    auto g = db.lock();
    if (!g) return fail(g.error());
    auto p = database_path(g->conn());
    if (!p) return fail(p.error());
    path = std::move(*p);
  }
  // An empty path means the in-memory connection is live, so the file waiting for a passphrase is
  // examined instead. With neither, the answer is false.
  if (path.empty()) {
    auto p = pending_unlock();
    if (!p) return false;
    path = std::move(*p);
  }
  return crypto::looks_encrypted(path);
}

}  // namespace velbrin::account_lock
