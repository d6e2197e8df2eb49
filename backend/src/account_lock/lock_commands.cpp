/*
 * Closes and reopens the encrypted database behind the shared handle, and keeps the process-wide
 * state that outlives the connection. lock stores the file's path in the pending slot and swaps in
 * an in-memory connection; reopen_with_passphrase finds the path there, prepares the file and
 * swaps it back. unlock wraps this and, after a failed launch, also does what the launch could
 * not: save the key and start the sync worker. Each slot has its own mutex and hands out copies,
 * so callers never hold a reference into shared state.
 */
#include "account_lock/lock_commands.h"

#include <mutex>

#include "account_lock/lock_setting.h"
#include "account_lock/unlock_clock.h"
#include "account_lock/unlock_key.h"
#include "crypto/key_store.h"
#include "crypto/keyed_open.h"
#include "db/open.h"
#include "logging/log.h"

namespace velbrin::account_lock {

namespace {

template <typename T>
struct ProcessSlot {
  std::mutex mu;
  std::optional<T> value;
};

// A function-local static is built on first use, and C++ makes that initialization thread-safe.
ProcessSlot<std::string>& pending() {
  static ProcessSlot<std::string> s;
  return s;
}

ProcessSlot<StartupFailure>& failure() {
  static ProcessSlot<StartupFailure> s;
  return s;
}

}  // namespace

Result<std::string> database_path(const db::Connection& conn) { return account_lock::read_database_path(conn); }

void set_pending_unlock(std::optional<std::string> path) {
  std::lock_guard lk(pending().mu);
  pending().value = std::move(path);
}

std::optional<std::string> pending_unlock() {
  std::lock_guard lk(pending().mu);
  return pending().value;
}

Result<void> lock(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  auto path = database_path(g->conn());
  if (!path) return fail(path.error());
  if (path->empty()) return ok();
  // A plaintext file stays live, since no passphrase would be needed to open it again.
  if (!crypto::looks_encrypted(*path)) return ok();
  set_pending_unlock(*path);
  auto mem = db::open_in_memory();
  if (!mem) return fail(mem.error());
  (void)g->replace(std::move(*mem));  // the file's connection closes here
  return ok();
}

Result<bool> reopen_with_passphrase(db::DbHandle& db, std::string_view passphrase) {
  std::string target;
  {
    auto g = db.lock();
    if (!g) return fail(g.error());
    auto path = database_path(g->conn());
    if (!path) return fail(path.error());
    target = std::move(*path);
  }
  // The live connection has no file while locked, so the waiting path is used. With no waiting
  // path either, the answer is false, the same as for a wrong passphrase.
  if (target.empty()) {
    auto p = pending_unlock();
    if (!p) return false;
    target = std::move(*p);
  }
  auto conn = crypto::open_keyed(target, passphrase);
  if (!conn) return false;  // a wrong passphrase is an answer, not an error
  // A file of a newer program stays as it is: refused before the journal mode touches it.
  if (auto v = db::check_schema_version(*conn); !v) return fail(v.error());
  if (auto w = conn->execute_batch("PRAGMA journal_mode=WAL;"); !w) return fail(w.error());
  if (auto m = db::run_migrations(*conn); !m) return fail(m.error());

  // The handle is taken again only once the file is open, checked and migrated, so a failure in
  // any of those steps leaves the current connection in place.
  auto g = db.lock();
  if (!g) return fail(g.error());
  (void)g->replace(std::move(*conn));
  // Still under the same hold: nothing records before the clock stands above the file's stamps.
  account_lock::raise_clock_to_file(g->conn());
  account_lock::remember_unlock_key(std::string(passphrase));
  // Cleared only after the swap, so a failed attempt keeps the path for the next try.
  set_pending_unlock(std::nullopt);
  {
    std::lock_guard lk(failure().mu);
    failure().value.reset();
  }
  return true;
}

Result<bool> unlock(db::DbHandle& db, sync::config::WorkerSlot& worker_slot, std::string_view passphrase,
                    const WorkerSpawner& spawn) {
  // Must be read before reopening, because a successful reopen clears the failure slot.
  const bool after_failed_launch = startup_failure().has_value();
  auto opened = reopen_with_passphrase(db, passphrase);
  if (!opened || !*opened) return opened;
  // After an ordinary lock and unlock there is no key to save and no worker to start.
  if (!after_failed_launch) return true;

  auto log = logging::logger("velbrin_lib::commands");
  // Starts as true so that a slot that cannot be locked counts as having a worker and none is
  // spawned.
  bool has_worker = true;
  {
    auto sg = worker_slot.lock();
    if (sg) has_worker = sg->handle().has_value();
  }
  if (auto s = crypto::save_database_key(passphrase); !s)
    log->warn("unlock: could not save the key that opened the file: {}", s.error().message);
  if (!has_worker && spawn) {
    auto w = spawn();
    if (!w) {
      log->warn("unlock: sync worker spawn failed: {}", w.error().message);
    } else {
      // Declared before the guard, so it is destroyed after it: the replaced worker handle goes
      // away once the slot is no longer held.
      std::optional<sync::config::SyncWorkerHandle> old;
      auto sg = worker_slot.lock();
      if (sg) {
        old = sg->exchange(std::move(*w));
      } else {
        old = std::move(*w);  // a poisoned slot: the new worker is stopped and dropped
      }
    }
  }
  return true;
}

std::optional<StartupFailure> startup_failure() {
  std::lock_guard lk(failure().mu);
  return failure().value;
}

nlohmann::ordered_json startup_failure_json() {
  auto f = startup_failure();
  if (!f) return nullptr;
  return f->to_json();
}

void record_startup_failure(std::string db_path, std::string message, bool needs_passphrase) {
  // The path is copied here before it is moved into the record below. The pending slot's mutex is
  // released again before the failure slot's is taken, so the two are never held together.
  if (needs_passphrase) set_pending_unlock(db_path);
  std::lock_guard lk(failure().mu);
  failure().value = StartupFailure{std::move(message), std::move(db_path), needs_passphrase};
}

}  // namespace velbrin::account_lock
