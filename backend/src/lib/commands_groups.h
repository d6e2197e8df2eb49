// The registration functions of the command groups whose bodies live in other modules. Each
// adds its rows to the table once, from register_all_commands, before the dispatcher starts; a
// group is compiled in only when its module is part of the build (VELBRIN_HAVE_* in setup.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "account_lock/lock_commands.h"
#include "lib/call.h"
#include "lib/table.h"
#include "lib/value.h"

namespace velbrin::lib {

// Content, search, mention, page, day and focus commands (the commands module).
void register_page_commands(CommandTable& t);
// Line and block commands (the commands module).
void register_line_commands(CommandTable& t);

// What the lock, encryption and delete-all rows need of the running program; the program passes
// its own, a check passes stand-ins (a call made outside the program has no application handle).
struct SecurityHooks {
  // The application-data folder of the call's application (`delete_all_data` removes its blobs
  // folder); none when it has no folder.
  std::function<std::optional<std::filesystem::path>(const Call&)> data_dir;
  // Runs after `unlock` answered true.
  std::function<void(const Call&)> unlocked;
  // Starts the sync worker after an unlock that followed a failed launch; empty: no worker.
  commands::WorkerSpawner spawn_worker;
};
// lock, unlock, the encryption commands, startup_failure and delete_all_data (account_lock).
void register_security_commands(CommandTable& t, SecurityHooks hooks);
// The recovery phrase and operation-log rows of sync (the sync and op-log modules).
void register_sync_commands(CommandTable& t);
// Trail, pin and settings commands, and set_close_to_tray (the trails module).
void register_trail_commands(CommandTable& t);

}  // namespace velbrin::lib
