// Start at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/app.velbrin.Velbrin.desktop,
// that starts this program with the single argument "--hidden".
#pragma once

#include <filesystem>
#include <string>

#include "desktop/app.h"
#include "error/error.h"

namespace velbrin::desktop {

std::filesystem::path autostart_entry_path();
// The entry's text for the program at `exe` (from the embedded template).
std::string autostart_entry_text(const std::filesystem::path& exe);

Result<bool> autostart_is_enabled();
Result<void> autostart_enable(const std::filesystem::path& exe);
Result<void> autostart_disable();

// The commands' bodies: a failing question reads as false.
bool get_start_at_login(App& app);
Result<bool> set_start_at_login(App& app, bool enabled);

}  // namespace velbrin::desktop
