// Carrying out launch actions (command line, second launch, links, tray) and the two window
// operations other parts reuse. The window kinds act at once; the six content kinds are queued
// for the front end, the window is brought forward and "desktop://actions" tells the page to
// collect them with take_desktop_actions.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/cli.h"

namespace velbrin::desktop {

// Managed state `pending`: actions the front end has not taken yet, in arrival order.
struct PendingActions {
  std::mutex mu;
  std::vector<cli::Action> list;
};

inline constexpr const char* kActionsEvent = "desktop://actions";

// Any thread; window requests and the event go through the main thread.
void dispatch_actions(App& app, const std::vector<cli::Action>& actions);
// Main thread: show, unminimize, focus the window "main" (each failure ignored).
void show_main_window(App& app);
// Main thread: hide when visible and focused, else bring forward.
void toggle_main_window(App& app);
// The queue's whole content, oldest first; the queue is empty afterwards.
std::vector<cli::Action> take_desktop_actions(PendingActions& pending);

// A second launch of the program: its whole argument list (program path first); main thread.
void on_second_instance(App& app, const std::vector<std::string>& argv, const std::string& cwd);
// Links the desktop reported opened while the program runs: the payload is a JSON list of URLs.
void on_deep_link_urls(App& app, const std::string& payload_json);

// The startup notification id a second launch brought; used by the next bring-forward.
void set_activation_token(App& app, const std::string& token);

}  // namespace velbrin::desktop
