/*
 * Puts an indicator with a small menu on the desktop panel and turns its events into application
 * actions. setup_tray checks for a host, writes the icon files, builds the menu and creates the
 * indicator, and only then connects the theme and window signals. Its error returns all come
 * before the close handler is connected, so a failed setup leaves window closing as it was. Menu
 * clicks carry a string id to on_menu_event. The handlers keep the address of the App, which must
 * outlive the widgets.
 */
#include "tray/tray.h"

#include <filesystem>
#include <fstream>

#include <libayatana-appindicator/app-indicator.h>

#include "desktop/actions.h"
#include "desktop/assets.h"

namespace velbrin::tray {

namespace {

// Null until setup_tray has created the indicator; held at file scope because the theme handlers
// are connected without user data.
AppIndicator* g_indicator = nullptr;

// Returning TRUE stops GTK from destroying the window, while FALSE lets the close go ahead. The
// flag is read at each close, so a changed setting takes effect without reconnecting, and an
// absent CloseToTray state counts as off.
gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
  auto& app = *static_cast<desktop::App*>(data);
  auto flag = app.state().get<CloseToTray>();
  if (flag && flag->on.load()) {
    gtk_widget_hide(w);
    return TRUE;
  }
  return FALSE;
}

void on_theme_changed(GObject*, GParamSpec*, gpointer) {
  if (g_indicator) app_indicator_set_icon_full(g_indicator, icon_for_theme(current_theme()), "velbrin");
}

// The indicator loads icons by name from a folder: the embedded images are written there once.
Result<std::string> write_icons() {
  const auto dir = std::filesystem::path(g_get_user_runtime_dir()) / "velbrin-tray";
  std::error_code ec;
  // A folder left from an earlier run is not an error, and its icon files are overwritten below.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("failed to load tray icon: " + ec.message());
  // These names must match what icon_for_theme returns, since the indicator looks the files up by
  // that name.
  for (const char* name : {"tray-dark", "tray-light"}) {
    const auto* e = desktop::icon_assets().find(std::string("/") + name + ".png");
    auto bytes = e ? desktop::icon_assets().bytes(*e) : std::nullopt;
    // A missing embedded image ends the whole process, unlike folder and write errors, which go
    // back to the caller.
    if (!bytes) {
      std::fprintf(stderr, "failed to load tray icon\n");
      std::exit(101);
    }
    std::ofstream out(dir / (std::string(name) + ".png"), std::ios::binary | std::ios::trunc);
    out << *bytes;
    if (!out) return fail("failed to load tray icon: cannot write " + (dir / name).string());
  }
  return dir.string();
}

GtkWidget* item(GtkWidget* menu, const char* label, const char* id, desktop::App& app) {
  GtkWidget* it = gtk_menu_item_new_with_label(label);
  // The widget owns this copy of the id and frees it when destroyed, so the handler can read it
  // for as long as the item exists.
  g_object_set_data_full(G_OBJECT(it), "velbrin-id", g_strdup(id), g_free);
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // can cast.
  g_signal_connect(it, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer d) {
                     on_menu_event(*static_cast<desktop::App*>(d), static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "velbrin-id")));
                   }),
                   &app);
  // The menu takes over the new item's floating reference, so the returned pointer is only
  // borrowed.
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), it);
  return it;
}

}  // namespace

bool status_notifier_host_available() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  // The call blocks for at most a second and does not start a watcher that is not running; an
  // error or timeout counts as no host.
  GVariant* v = g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &err);
  g_object_unref(bus);
  if (!v) {
    if (err) g_error_free(err);
    return false;
  }
  // The reply is a tuple holding a variant that holds the value, so it is unpacked twice. The type
  // is checked first because g_variant_get_boolean accepts only a boolean.
  GVariant* inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  const bool registered = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  if (inner) g_variant_unref(inner);
  g_variant_unref(v);
  return registered;
}

// Either sign is enough for dark: with the preference off, a theme named "Adwaita-dark" still
// gives dark, as the name is lowercased before the search. Without GTK settings the answer is
// unknown, which icon_for_theme treats like light.
Theme current_theme() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return Theme::unknown;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  bool dark = prefer_dark;
  if (name) {
    gchar* lower = g_ascii_strdown(name, -1);
    if (g_strrstr(lower, "dark")) dark = true;
    g_free(lower);
    g_free(name);
  }
  return dark ? Theme::dark : Theme::light;
}

const char* icon_for_theme(Theme theme) { return theme == Theme::dark ? "tray-dark" : "tray-light"; }

Result<void> setup_tray(desktop::App& app) {
  if (!status_notifier_host_available()) return fail("no StatusNotifier host is running, so no tray icon would show");
  auto dir = write_icons();
  if (!dir) return fail(dir.error());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = item(menu, "open velbrin", "open", app);
  item(menu, "new page", "new_page", app);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  item(menu, "quit", "quit", app);
  gtk_widget_show_all(menu);

  AppIndicator* ind = app_indicator_new_with_path("main", icon_for_theme(current_theme()),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
  if (!ind) return fail("the tray icon could not be created");
  app_indicator_set_title(ind, "velbrin");
  app_indicator_set_menu(ind, GTK_MENU(menu));
  // A middle click activates the "open" item, so it takes the same path as choosing it from the
  // menu.
  app_indicator_set_secondary_activate_target(ind, open);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  g_indicator = ind;

  if (GtkSettings* s = gtk_settings_get_default()) {
    g_signal_connect(s, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_changed), nullptr);
    g_signal_connect(s, "notify::gtk-theme-name", G_CALLBACK(on_theme_changed), nullptr);
  }
  // Without a main window the close handler is skipped and setup still succeeds.
  if (GtkWindow* w = app.main_window()) g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), &app);
  return ok();
}

void bring_forward(desktop::App& app) { desktop::show_main_window(app); }

// The ids are those given to item in setup_tray; an unknown one does nothing, so a new menu entry
// needs a branch here too.
void on_menu_event(desktop::App& app, const std::string& id) {
  if (id == "new_page") {
    desktop::dispatch_actions(app, {cli::Action{cli::ActionKind::new_page, {}}});
  } else if (id == "open") {
    bring_forward(app);
  } else if (id == "quit") {
    app.quit(0);
  }
}

void on_tray_icon_event(desktop::App& app) { bring_forward(app); }

}  // namespace velbrin::tray
