// The command-table rows of sync set-up and enrolment, the account and its devices, and the sync
// state: the ordinary rows run on the command thread, the relay-talking ones on the pool.
#pragma once

#include "dispatch/table.h"

namespace velbrin::sync::commands {

void register_sync_setup_commands(dispatch::CommandTable& t);

}  // namespace velbrin::sync::commands
