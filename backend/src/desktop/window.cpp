/*
 * Builds the program's frameless GTK window around one WebKit view and carries its geometry across
 * runs in a JSON file. prepare_web_context has to run first, because the automation flag it sets
 * on the App is read when the view is constructed. build_main_window attaches the page's handlers
 * and the bridge before it loads the page. Configure events then restart a timer that ends in
 * save_window_state, and restore_window_state reads the file back. The App holds the window and
 * view pointers, which become null when the window is destroyed, so later users check them.
 */
#include "desktop/window.h"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/assets.h"
#include "desktop/bridge.h"
#include "desktop/drops.h"
#include "desktop/guard.h"
#include "desktop/scheme.h"
#include "files/atomic_file.h"
#include "files/private_mode.h"

namespace velbrin::desktop {

namespace {

constexpr const char* kStateFile = ".window-state.json";

// Returns a new reference the caller must release, or null when the asset is absent, has no bytes
// to give or cannot be decoded. The stream owns its copy of the data and frees it with g_free, so
// it does not depend on the lifetime of `bytes`.
GdkPixbuf* pixbuf_from_asset(const char* key) {
  const AssetEntry* e = icon_assets().find(key);
  if (!e) return nullptr;
  auto bytes = icon_assets().bytes(*e);
  if (!bytes) return nullptr;
  GInputStream* in = g_memory_input_stream_new_from_data(g_memdup2(bytes->data(), bytes->size()), static_cast<gssize>(bytes->size()), g_free);
  GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  return pb;
}

// Hands the driver the existing main view instead of a new one; WebKit expects that view to have
// been constructed with is-controlled-by-automation, as build_main_window does.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  App& app = *static_cast<App*>(data);
  return app.main_webview();
}

// Each automation session is a new object, so its create-web-view handler is connected here. The
// unref gives up only the reference from webkit_application_info_new; the session keeps its own.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  webkit_application_info_set_version(info, 0, 8, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  // Debounced: a drag sends many configure events; the state is written once it settles.
  static guint pending = 0;
  // Each event cancels the waiting timer and starts another: events at 0, 100 and 250 ms lead to
  // one save at about 650 ms.
  if (pending) g_source_remove(pending);
  pending = g_timeout_add(
      400,
      [](gpointer d) -> gboolean {
        // Cleared because this source ends with G_SOURCE_REMOVE; with a stale id the next
        // configure event would try to remove a source that no longer exists.
        pending = 0;
        save_window_state(*static_cast<App*>(d));
        return G_SOURCE_REMOVE;
      },
      data);
  // FALSE lets GTK's own handling of the event continue.
  return FALSE;
}

}  // namespace

void prepare_web_context(App& app) {
  WebKitWebContext* ctx = webkit_web_context_get_default();
  register_app_scheme(app, ctx);
  // The variable's presence counts, whatever its value.
  const bool driven = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  app.set_automation(driven);
  if (driven) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
}

Result<void> build_main_window(App& app, const WindowEntry& entry, bool visible) {
  GtkWidget* window = gtk_application_window_new(app.gtk());
  if (!window) return fail("failed to create the main window");
  gtk_window_set_title(GTK_WINDOW(window), entry.title);
  gtk_widget_set_name(window, entry.label);
  gtk_window_set_default_size(GTK_WINDOW(window), entry.width, entry.height);
  GdkGeometry g{};
  g.min_width = entry.min_width;
  g.min_height = entry.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
  // Frameless. Where a compositor draws shadows, client-side decoration with an empty title bar
  // keeps the shadow; without one there is nothing to keep and the plain undecorated window is
  // exactly the page's size.
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (screen && gdk_screen_is_composited(screen)) {
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(bar, -1, 0);
    // GTK wants a title bar set before the window is realized, so this stays ahead of the first
    // show.
    gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  } else {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  // The inspector that open_devtools asks for depends on these extras, and so on VELBRIN_DEVTOOLS
  // being set when the window is built.
  webkit_settings_set_enable_developer_extras(settings, std::getenv("VELBRIN_DEVTOOLS") != nullptr);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // g_object_new is used because the web context and the automation flag can be set only at
  // construction. The view takes its own references to the manager and the settings, so the local
  // ones are dropped right after.
  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                               "user-content-manager", ucm, "settings", settings,
                                               "is-controlled-by-automation", app.automation() ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));
  app.set_main_window(GTK_WINDOW(window), webview);

  // The handlers and the bridge are attached before the load below, so they are in place when the
  // first page starts.
  install_stay_on_app(app, webview);
  install_file_drops(app, webview);
  auto bridge = std::make_unique<Bridge>(app);
  bridge->attach(webview);
  app.set_bridge(std::move(bridge));

  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &app);
  // With both pointers cleared, a save timer that fires after the window is gone finds no window
  // and returns.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* a = static_cast<App*>(d);
                     a->set_main_window(nullptr, nullptr);
                   }),
                   &app);
  // Showing a GTK window does not show its child, so the view is shown separately. The page loads
  // even when the window stays hidden.
  gtk_widget_show(GTK_WIDGET(webview));
  webkit_web_view_load_uri(webview, kStartPage);
  if (visible) gtk_widget_show(window);
  return ok();
}

// Mask bits: 1 size, 2 position, 4 maximized, 8 visible, 16 decorations, 32 fullscreen; together
// 63. No window, no file or no entry for the main label counts as success, while a file that is
// not JSON is a failure.
Result<void> restore_window_state(App& app, unsigned mask) {
  GtkWindow* w = app.main_window();
  if (!w) return ok();
  std::ifstream in(app.data_dir() / kStateFile);
  if (!in) return ok();
  nlohmann::json all;
  try {
    all = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!all.is_object() || !all.contains(kMainLabel) || !all[kMainLabel].is_object()) return ok();
  const auto& s = all[kMainLabel];
  // A missing key or a value of another type leaves `out` alone and gives false, so one bad field
  // skips only its own step.
  auto get_int = [&](const char* k, int& out) {
    if (s.contains(k) && s[k].is_number_integer()) {
      out = s[k].get<int>();
      return true;
    }
    return false;
  };
  auto get_bool = [&](const char* k) { return s.contains(k) && s[k].is_boolean() && s[k].get<bool>(); };
  int width = 0, height = 0, x = 0, y = 0;
  // GTK accepts only positive sizes here. The position below has no such test, since coordinates
  // may be negative on a layout with several monitors.
  if ((mask & 1) && get_int("width", width) && get_int("height", height) && width > 0 && height > 0)
    gtk_window_resize(w, width, height);
  if ((mask & 2) && get_int("x", x) && get_int("y", y)) gtk_window_move(w, x, y);
  if ((mask & 4) && get_bool("maximized")) gtk_window_maximize(w);
  // A saved false does nothing, so a window built visible stays visible.
  if ((mask & 8) && get_bool("visible")) gtk_widget_show(GTK_WIDGET(w));
  // Decorations (mask 16) stay as built: the window is frameless by design.
  if ((mask & 32) && get_bool("fullscreen")) gtk_window_fullscreen(w);
  return ok();
}

void save_window_state(App& app) {
  GtkWindow* w = app.main_window();
  // The data folder is empty until start-up has resolved it; saving then would write relative to
  // the working directory.
  if (!w || app.data_dir().empty()) return;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(w, &width, &height);
  gtk_window_get_position(w, &x, &y);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  // An unrealized window has no GdkWindow yet and is saved as not fullscreen.
  const GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  // "decorated" comes out false for both ways of building the window: one has a custom title bar,
  // the other has decorations switched off.
  nlohmann::json s = {{"width", width},
                      {"height", height},
                      {"x", x},
                      {"y", y},
                      {"maximized", gtk_window_is_maximized(w) != 0},
                      {"visible", gtk_widget_get_visible(GTK_WIDGET(w)) != 0},
                      {"decorated", gtk_window_get_decorated(w) != 0 && gtk_window_get_titlebar(w) == nullptr},
                      {"fullscreen", (st & GDK_WINDOW_STATE_FULLSCREEN) != 0}};
  // The file is replaced as a whole and holds just the main window's entry.
  nlohmann::json all = {{kMainLabel, s}};
  (void)files::make_private_dirs(app.data_dir());
  const auto path = app.data_dir() / kStateFile;
  // Best effort: a window state that cannot be written is simply not remembered.
  (void)files::write_file_atomically(path, all.dump());
}

GdkPixbuf* load_window_icon() { return pixbuf_from_asset("/icon-512.png"); }

void set_window_icon(App& app, GdkPixbuf* icon) {
  if (!icon) return;
  if (GtkWindow* w = app.main_window()) gtk_window_set_icon(w, icon);
  // Outside the window test, so the caller's reference is released even when there is no window to
  // take the icon.
  g_object_unref(icon);
}

void open_devtools(App& app) {
  if (WebKitWebView* v = app.main_webview()) webkit_web_inspector_show(webkit_web_view_get_inspector(v));
}

}  // namespace velbrin::desktop
