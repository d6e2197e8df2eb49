// The command-table rows of the account lock: lock, unlock, the encryption commands and the
// progress of their file rewrite, startup_failure and delete_all_data.
//
//   account_lock::SecurityHooks hooks;
//   hooks.unlocked = [](const dispatch::Call& call) { /* start what a failed launch skipped */ };
//   account_lock::register_security_commands(table, std::move(hooks));
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "account_lock/lock_commands.h"
#include "db/progress.h"
#include "dispatch/call.h"
#include "dispatch/table.h"

namespace velbrin::account_lock {

// What the lock, encryption and delete-all rows need of the running program; the program passes
// its own, a check passes stand-ins (a call made outside the program has no application context).
struct SecurityHooks {
  // The application-data folder of the call's application (`delete_all_data` removes its blobs
  // folder); none when it has no folder.
  std::function<std::optional<std::filesystem::path>(const dispatch::Call&)> data_dir;
  // Runs after `unlock` answered true.
  std::function<void(const dispatch::Call&)> unlocked;
  // Starts the sync worker after an unlock that followed a failed launch; empty: no worker.
  account_lock::WorkerSpawner spawn_worker;
  // Sends a named event to the call's page ("rekey-progress"); empty: nobody hears it.
  std::function<void(const dispatch::Call&, const char* event)> emit;
};

// While setup_encryption, change_passphrase or remove_encryption rewrites the file, each progress
// report is kept here and announced with kRekeyProgressEvent; the command rekey_progress reads it
// ({"running", "done", "total"}). It runs off the command thread, so it answers while the rewrite
// still holds that thread.
inline constexpr const char* kRekeyProgressEvent = "rekey-progress";
db::ProgressStatus& rekey_progress_status();

void register_security_commands(dispatch::CommandTable& t, SecurityHooks hooks);

}  // namespace velbrin::account_lock
