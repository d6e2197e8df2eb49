// The command-table rows of the desktop commands: start at login, the global shortcut and the
// queued launch actions, and the two save-dialog commands (backup and page export).
//
//   desktop::register_desktop_commands(app.commands());
#pragma once

#include "dispatch/table.h"

namespace velbrin::desktop {

void register_desktop_commands(dispatch::CommandTable& table);

}  // namespace velbrin::desktop
