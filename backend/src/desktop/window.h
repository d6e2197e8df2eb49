// The main window "main": 1200 × 820 logical pixels, at least 360 × 480, no native title bar or
// frame (the page draws its own) but the platform's shadow where a compositor draws one, holding
// the webview that shows velbrin://app/index.html. Its size, position, maximized, visible,
// decorated and fullscreen state (mask 63) are kept in <data>/.window-state.json.
#pragma once

#include <filesystem>

#include "desktop/app.h"
#include "error/error.h"

namespace velbrin::desktop {

struct WindowEntry {
  const char* label = kMainLabel;
  const char* title = kProductName;
  int width = 1200;
  int height = 820;
  int min_width = 360;
  int min_height = 480;
};

inline constexpr unsigned kStateMaskAll = 63;

// Web context set-up before any webview exists: the app scheme, and automation when (and only
// when) WebKitWebDriver launched the program.
void prepare_web_context(App& app);

// Builds the window and its webview, visible or not, and starts loading the page.
Result<void> build_main_window(App& app, const WindowEntry& entry, bool visible);

// Window state: restore (never hides a window) and save, atomically.
Result<void> restore_window_state(App& app, unsigned mask);
void save_window_state(App& app);

// The window icon decoded from the embedded 512 × 512 image (a new reference), or null. Touches
// no GTK state, so the start-up decodes it on a worker thread while the window is being built.
GdkPixbuf* load_window_icon();
// Sets the window icon and releases `icon`; a null icon or a missing window change nothing.
void set_window_icon(App& app, GdkPixbuf* icon);
void open_devtools(App& app);

}  // namespace velbrin::desktop
