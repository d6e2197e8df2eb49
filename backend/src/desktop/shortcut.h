// The system-wide shortcut that toggles the main window (an X11 key grab; there is no global
// grab on Wayland, so the facility reports that and no shortcut works). The accelerator is kept
// per device in the setting `global_shortcut` ("super+shift+w" unless stored; "off" on Hyprland).
#pragma once

#include <optional>
#include <string>

#include "desktop/app.h"
#include "error/error.h"
#include "dispatch/value.h"

namespace velbrin::desktop {

struct GlobalShortcutStatus {
  std::string value;
  std::optional<std::string> reason;
  dispatch::Value to_json() const;
};

inline constexpr const char* kDefaultShortcut = "super+shift+w";
inline constexpr const char* kHyprlandReason =
    "off on hyprland: omarchy's omawrite already holds super+shift+w. bind a key to 'velbrin --toggle' instead";

// Sets up the facility (main thread); fails on a display without global grabs.
Result<void> init_global_shortcuts(App& app);

std::optional<std::string> read_stored_shortcut(App& app);
bool is_hyprland();
std::string effective_shortcut(const std::optional<std::string>& stored, bool hyprland);
// "super+shift+w" → "<Super><Shift>w"; fails with the facility's message for a bad text.
Result<std::string> to_gtk_accelerator(const std::string& accel);
// Parses and grabs; the failure text is "not a shortcut: {}" or the grab's message. Any thread.
Result<void> register_shortcut(App& app, const std::string& accel);
void unregister_all_shortcuts(App& app);
void register_shortcut_at_launch(App& app);
void on_global_shortcut(App& app, bool pressed);

GlobalShortcutStatus get_global_shortcut(App& app);
Result<GlobalShortcutStatus> set_global_shortcut(App& app, const std::string& requested);

}  // namespace velbrin::desktop
