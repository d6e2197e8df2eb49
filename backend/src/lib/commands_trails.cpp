// The trail, pin and settings command rows: they live with their bodies in the trails module,
// which knows the close-to-tray flag only by the type named here.
#include "lib/commands_groups.h"
#include "trails/register.h"
#include "tray/tray.h"

namespace velbrin::lib {

void register_trail_commands(CommandTable& t) { trails::register_trail_commands<tray::CloseToTray>(t); }

}  // namespace velbrin::lib
