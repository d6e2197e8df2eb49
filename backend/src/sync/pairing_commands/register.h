// The command-table rows of pairing and of the op-log and sync maintenance commands.
//
//   sync::pairing_commands::register_pairing_commands(table);
#pragma once

#include "dispatch/table.h"

namespace velbrin::sync::pairing_commands {

void register_pairing_commands(dispatch::CommandTable& t);

}  // namespace velbrin::sync::pairing_commands
