// The registration functions of the command groups whose bodies live in other modules. Each
// adds its rows to the table once, from register_all_commands, before the dispatcher starts; a
// group is compiled in only when its module is part of the build (VELBRIN_HAVE_* in setup.cpp).
#pragma once

#include "lib/call.h"
#include "lib/table.h"
#include "lib/value.h"

namespace velbrin::lib {

// Content, search, mention, page, day and focus commands (the commands module).
void register_page_commands(CommandTable& t);
// Trail, pin and settings commands, and set_close_to_tray (the trails module).
void register_trail_commands(CommandTable& t);

}  // namespace velbrin::lib
