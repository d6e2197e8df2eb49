// The desktop commands: start at login, the global shortcut and the queued launch actions.
//
//   desktop::register_desktop_commands(app.commands());
#pragma once

#include "lib/table.h"

namespace velbrin::desktop {

void register_desktop_commands(lib::CommandTable& table);

}  // namespace velbrin::desktop
