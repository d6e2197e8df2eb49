// The command-table rows of the trail folder export: the record list, the folder's preparation,
// the confined write and image copy, and the one-archive share that this platform refuses.
//
//   trail_export::register_trail_export_commands(table);
//
// The image copy reads the data folder from the running program (a call without one copies
// nothing and answers false).
#pragma once

#include "dispatch/table.h"

namespace velbrin::trail_export {

void register_trail_export_commands(dispatch::CommandTable& table);

}  // namespace velbrin::trail_export
