/*
 * Carries out launch actions that arrive from a second instance's arguments or from deep links.
 * Both entry points parse their input and pass it to dispatch_actions, which moves itself to the
 * main thread, applies show and toggle directly, and queues the remaining kinds in PendingActions.
 * An event then announces the queue, and take_desktop_actions empties it.
 */
#include "desktop/actions.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"

namespace velbrin::desktop {

namespace {
std::string& activation_token() {
  static std::string token;  // main thread only
  return token;
}
}  // namespace

void set_activation_token(App&, const std::string& token) { activation_token() = token; }

void show_main_window(App& app) {
  GtkWindow* w = app.main_window();
  if (!w) return;
  // The token is applied before the window is presented, so that the request to come forward
  // carries it, and is cleared because it serves one activation only.
  if (!activation_token().empty()) {
    gtk_window_set_startup_id(w, activation_token().c_str());
    activation_token().clear();
  }
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_deiconify(w);
  gtk_window_present(w);
}

void toggle_main_window(App& app) {
  GtkWindow* w = app.main_window();
  if (!w) return;
  if (!gtk_widget_get_visible(GTK_WIDGET(w))) {
    show_main_window(app);
    return;
  }
  // A window that is visible but lacks focus is brought forward; only the active window gets
  // hidden.
  if (!gtk_window_is_active(w)) {
    show_main_window(app);
    return;
  }
  // Hidden only once the page has saved what it holds: the next thing may be the session's end.
  app.flush_writing([&app] {
    // The window is looked up again, since it may be gone by the time the callback runs.
    if (GtkWindow* main = app.main_window()) gtk_widget_hide(GTK_WIDGET(main));
  });
}

void dispatch_actions(App& app, const std::vector<cli::Action>& actions) {
  if (!app.on_main_thread()) {
    // The list is copied into the closure because the caller's reference may end before the main
    // thread gets to it.
    app.post([&app, actions] { dispatch_actions(app, actions); });
    return;
  }
  std::vector<cli::Action> batch;
  for (const auto& a : actions) {
    switch (a.kind) {
      case cli::ActionKind::toggle: toggle_main_window(app); break;
      case cli::ActionKind::show: show_main_window(app); break;
      case cli::ActionKind::hidden: break;
      case cli::ActionKind::unknown:
        logging::logger("velbrin_lib::desktop")->warn("launch action not understood: {}", a.value);
        break;
      default: batch.push_back(a); break;
    }
  }
  // Lists holding only show, toggle, hidden or unknown actions end here, so a lone hidden action
  // does not bring up the window.
  if (batch.empty()) return;
  show_main_window(app);
  if (auto pending = app.state().get<PendingActions>()) {
    // The lock covers only the append and is released before the event goes out, so a listener can
    // take the actions at once without blocking on it.
    std::lock_guard lk(pending->mu);
    pending->list.insert(pending->list.end(), batch.begin(), batch.end());
  }
  app.emit(kActionsEvent);
}

std::vector<cli::Action> take_desktop_actions(PendingActions& pending) {
  std::lock_guard lk(pending.mu);
  std::vector<cli::Action> out;
  // The swap empties the queue under the lock, so each action is handed out once and a second call
  // returns an empty list.
  out.swap(pending.list);
  return out;
}

void on_second_instance(App& app, const std::vector<std::string>& argv, const std::string&) {
  std::vector<std::string> rest;
  // Skips the program name in argv[0]. The guard matters because begin() + 1 is invalid on an
  // empty vector.
  if (!argv.empty()) rest.assign(argv.begin() + 1, argv.end());
  dispatch_actions(app, cli::parse(rest));
}

void on_deep_link_urls(App& app, const std::string& payload_json) {
  nlohmann::json urls;
  try {
    urls = nlohmann::json::parse(payload_json);
  } catch (const std::exception&) {
    return;
  }
  if (!urls.is_array()) return;
  std::vector<cli::Action> actions;
  for (const auto& u : urls) {
    // One entry that is not a string discards the whole payload, as nothing is dispatched until
    // the loop has finished.
    if (!u.is_string()) return;
    actions.push_back(cli::parse_deep_link(u.get<std::string>()));
  }
  if (!actions.empty()) dispatch_actions(app, actions);
}

}  // namespace velbrin::desktop
