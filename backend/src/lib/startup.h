// The desktop program: its entry (app_run) and the start-up hook (app_setup) that opens the
// database, starts the background work and builds the window, deep links, launch actions and
// the tray, in their fixed order.
//
//   int main(int argc, char** argv) { return velbrin::lib::app_run(argc, argv); }
#pragma once

#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/cli.h"
#include "dispatch/table.h"
#include "error/error.h"

namespace velbrin::lib {

// Parses the command line (exit 2 with the usage on standard error for what it does not
// understand, before anything registers), then runs the application until the event loop ends.
int app_run(int argc, char** argv);

// The start-up hook, run once on the main thread when the event loop is ready.
Result<void> app_setup(desktop::App& app, std::vector<cli::Action> actions, bool started_hidden);

// Every command group's rows, added to the table once before the dispatcher starts.
void register_all_commands(dispatch::CommandTable& table);

// The unlock command calls this after it put the real file in place of the read-only stand-in:
// it starts, once, the data steps a failed launch had to skip (search-index upgrade, backfills),
// each on its own thread. The launch's failure record lives with the lock commands
// (account_lock/lock_commands.h), which set and clear it.
void on_database_unlocked(desktop::App& app);

}  // namespace velbrin::lib
