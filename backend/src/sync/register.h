// The command-table rows of sync whose bodies exist so far: the recovery phrase and the
// operation-log counts.
//
//   sync::register_sync_commands(table);
#pragma once

#include "dispatch/table.h"

namespace velbrin::sync {

void register_sync_commands(dispatch::CommandTable& t);

}  // namespace velbrin::sync
