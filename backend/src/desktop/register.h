// The command-table rows of the desktop commands: start at login, the global shortcut and the
// queued launch actions.
//
//   desktop::register_desktop_commands(app.commands());
#pragma once

#include "dispatch/table.h"

namespace velbrin::desktop {

void register_desktop_commands(dispatch::CommandTable& table);

}  // namespace velbrin::desktop
