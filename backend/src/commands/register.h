// The command-table rows of the commands module, added once to the program's table before the
// dispatcher starts:
//
//   commands::register_page_commands(table);
//   commands::register_line_commands(table);
#pragma once

#include "dispatch/table.h"

namespace velbrin::commands {

// Content, search, mention, page, day and focus commands.
void register_page_commands(dispatch::CommandTable& t);
// Line and block commands.
void register_line_commands(dispatch::CommandTable& t);

}  // namespace velbrin::commands
