// Lock and unlock: the switch of the shared handle's live connection between lodrane.db and an
// in-memory stand-in, and the two process-wide slots that carry the state between them.
//
//   account_lock::lock(*db);                                    // an encrypted file only
//   auto ok = account_lock::unlock(*db, slot, passphrase, spawn);   // false: wrong passphrase / no file
//   account_lock::record_startup_failure(path, err.message, needs_passphrase);   // start-up
//
// PendingUnlock holds the path of the file that waits for a passphrase (set by lock, by a launch
// that needs a passphrase, and by a change of the file's form whose reopen failed); the start-up
// failure slot what went wrong at launch. That slot is the only one in the process: the launch
// writes it here and the `startup_failure` command reads it here, so a successful unlock clears
// what the page sees. Its record is the answer record of models/records.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/handle.h"
#include "error/error.h"
#include "models/records.h"
#include "sync/config/worker_slot.h"

namespace velbrin::account_lock {

using StartupFailure = models::StartupFailure;

// The main database's file path ("" for an in-memory connection), or the database error.
[[nodiscard]] Result<std::string> database_path(const db::Connection& conn);

// PendingUnlock.
void set_pending_unlock(std::optional<std::string> path);
std::optional<std::string> pending_unlock();

// `lock`: an encrypted live file is closed and an in-memory connection without tables takes its
// place; its path waits in PendingUnlock. Nothing happens for a plaintext or already closed file.
[[nodiscard]] Result<void> lock(db::DbHandle& db);

// Starts the sync worker after a launch that needed a passphrase: nothing when sync keys are not
// configured, or the error text.
using WorkerSpawner = std::function<Result<std::optional<sync::config::SyncWorkerHandle>>()>;

// `unlock`: true when the file opened with the passphrase and is live.
[[nodiscard]] Result<bool> unlock(db::DbHandle& db, sync::config::WorkerSlot& worker_slot, std::string_view passphrase,
                                  const WorkerSpawner& spawn = {});
// Steps 2 to 9 of unlock: open the waiting (or live) file with the passphrase, bring it to the
// schema and swap it in.
[[nodiscard]] Result<bool> reopen_with_passphrase(db::DbHandle& db, std::string_view passphrase);

// `startup_failure`: a copy of the launch's record (asking clears nothing), or none; as JSON
// {"message","db_path","needs_passphrase"} or null. Needs-passphrase also puts the path into
// PendingUnlock.
std::optional<StartupFailure> startup_failure();
nlohmann::ordered_json startup_failure_json();
void record_startup_failure(std::string db_path, std::string message, bool needs_passphrase);

}  // namespace velbrin::account_lock
