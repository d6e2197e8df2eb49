// What a command may know of the running program that invoked it: its managed state and its
// application-data folder. The desktop program's application handle implements it; a call made
// outside the program (a check driving the dispatcher alone) has none.
//
//   if (call.app_ptr() == nullptr) return fail("command " + call.command() + " needs the running application");
//   const std::filesystem::path& dir = call.app().data_dir();
#pragma once

#include <filesystem>

#include "dispatch/state.h"

namespace velbrin::dispatch {

class AppContext {
 public:
  virtual ~AppContext() = default;
  virtual StateRegistry& state() = 0;
  // The application-data folder; empty until start-up resolved it.
  virtual const std::filesystem::path& data_dir() const = 0;
};

}  // namespace velbrin::dispatch
