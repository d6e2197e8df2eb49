// The tray icon "main" (libayatana-appindicator3, shown by a StatusNotifier host): the menu
// "open velbrin", "new page", separator, "quit"; a light or dark glyph following the theme. Once
// it exists, closing the main window hides it while close-to-tray is on.
//
// A desktop without a StatusNotifier host would show no icon at all; that counts as a tray
// failure, so closing the window still closes it and a hidden start does not hide the window.
#pragma once

#include <atomic>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "desktop/app.h"
#include "error/error.h"

namespace velbrin::tray {

// Managed state `CloseToTray`.
struct CloseToTray {
  std::atomic<bool> on{false};
};

enum class Theme { dark, light, unknown };

// Whether a StatusNotifier host is registered on the session bus (asks the watcher).
bool status_notifier_host_available();

Result<void> setup_tray(desktop::App& app);
void on_menu_event(desktop::App& app, const std::string& id);
// Clicks (any button) bring the window forward; the indicator reports only middle clicks.
void on_tray_icon_event(desktop::App& app);
void bring_forward(desktop::App& app);
// The icon name for a theme: "tray-dark" (white glyph) for dark, "tray-light" (black) otherwise.
const char* icon_for_theme(Theme theme);
Theme current_theme();

}  // namespace velbrin::tray
