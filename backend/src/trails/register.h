// The command-table rows of the trail, pin and settings commands. The start-up code calls this
// once with the program's table, naming the managed close-to-tray state type (a struct holding
// `std::atomic<bool> on`, registered under the state name "closeToTray"):
//
//   trails::register_trail_commands<tray::CloseToTray>(table);
//
// Each wrapper reads its managed state ("db", "engine", "workerSlot", and for set_close_to_tray
// the close-to-tray flag) and then its arguments, in the body's order, and runs the body; a body's
// error text reaches the page unchanged. All rows are synchronous. The flag's type is a template
// parameter so that this module needs no part of the GUI.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "error/error.h"
#include "dispatch/call.h"
#include "dispatch/table.h"

namespace velbrin::trails {

// Finds the close-to-tray flag of a call, or the missing-state rejection.
using CloseToTrayLookup = std::function<Result<std::shared_ptr<std::atomic<bool>>>(const dispatch::Call&)>;

void register_trail_commands(dispatch::CommandTable& table, CloseToTrayLookup close_to_tray);

template <typename CloseToTray>
void register_trail_commands(dispatch::CommandTable& table) {
  register_trail_commands(table, [](const dispatch::Call& call) -> Result<std::shared_ptr<std::atomic<bool>>> {
    auto flag = call.state<CloseToTray>("closeToTray");
    if (!flag) return fail(flag.error());
    // Shares ownership of the managed value while pointing at its flag.
    return std::shared_ptr<std::atomic<bool>>(*flag, &(*flag)->on);
  });
}

}  // namespace velbrin::trails
