/*
 * Turns a text such as "super+shift+w" into an X11 key grab on the root window and toggles the
 * main window when that key goes down. The text is normalised and translated to a GTK accelerator
 * on the calling thread, then passed through app.on_main, since the grab and its globals belong to
 * the main thread. init_global_shortcuts has to succeed first, or binding fails with the reason it
 * left. Key events come back through a filter that compares them with the one current grab. A
 * changed shortcut is grabbed first and stored afterwards, so a refused combination is not
 * written.
 */
#include "desktop/shortcut.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include "db/handle.h"
#include "desktop/actions.h"
#include "desktop/cli.h"
#include "logging/log.h"

namespace velbrin::desktop {

namespace {

constexpr const char* kSettingsQuery = "SELECT value FROM settings WHERE key = ?";
// ON CONFLICT(key) relies on a uniqueness constraint on settings.key to find the existing row.
constexpr const char* kSettingsUpsert =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

bool g_ready = false;           // main thread
std::string g_bound;            // the accelerator text now grabbed, main thread
std::string g_unavailable;      // why there are no global shortcuts, when there are none

// Bytes up to 0x20 count as blank, so tabs and newlines go too; the unsigned cast keeps UTF-8
// bytes above 0x7F from comparing as negative and being trimmed. Lowering is ASCII only and
// independent of the locale.
std::string trim_lower(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  std::string out = s.substr(b, e - b);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

// The grab itself: XGrabKey on the root window, with and without the lock modifiers (Caps Lock,
// Num Lock) so the shortcut works whatever their state; a client that holds the combination
// already makes the server answer BadAccess, which is how a taken combination shows.
struct Grab {
  App* app = nullptr;
  int keycode = 0;
  // Held without the lock bits, which are added for each grab and stripped from incoming events.
  unsigned mods = 0;
};
// One grab at a time; a null app means none is held, which the event filter and the ungrab both
// test first.
Grab g_grab;
// X matches a key grab's modifiers exactly, so each lock combination needs its own grab. Grabbing,
// rolling back and releasing share this list, and on_root_event masks out the same two bits, so a
// change here has to reach that mask as well.
constexpr unsigned kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

GdkFilterReturn on_root_event(GdkXEvent* xev, GdkEvent*, gpointer) {
  auto* e = static_cast<XEvent*>(xev);
  if (g_grab.app == nullptr || (e->type != KeyPress && e->type != KeyRelease)) return GDK_FILTER_CONTINUE;
  if (static_cast<int>(e->xkey.keycode) != g_grab.keycode) return GDK_FILTER_CONTINUE;
  // Keeps the eight modifier bits and drops the locks; pointer buttons and the keyboard group sit
  // in higher bits. Super+Shift with Num Lock on arrives as 0x40 | 0x01 | 0x10 = 0x51 and becomes
  // 0x41, equal to the stored mods.
  if ((e->xkey.state & ~(LockMask | Mod2Mask) & 0xFF) != g_grab.mods) return GDK_FILTER_CONTINUE;
  on_global_shortcut(*g_grab.app, e->type == KeyPress);
  return GDK_FILTER_REMOVE;
}

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

void ungrab_on_main() {
  if (g_grab.app == nullptr) return;
  Display* d = x_display();
  // The release must name the same keycode and modifiers as the grab, so g_grab is cleared only
  // after these requests.
  for (unsigned extra : kLockMasks) XUngrabKey(d, g_grab.keycode, g_grab.mods | extra, DefaultRootWindow(d));
  XFlush(d);
  g_grab = Grab{};
  g_bound.clear();
}

// Takes the new grab before releasing the old one, so a failure leaves an earlier, different
// shortcut working.
Result<void> bind_on_main(App& app, const std::string& keystring, const std::string& accel) {
  if (!g_ready) return fail(g_unavailable.empty() ? std::string("global shortcuts are not set up") : g_unavailable);
  guint keyval = 0;
  GdkModifierType gmods{};
  gtk_accelerator_parse(keystring.c_str(), &keyval, &gmods);
  Display* d = x_display();
  // A text GTK cannot parse leaves keyval at 0, and a keysym missing from the keyboard layout maps
  // to keycode 0. Both must stop here, because XGrabKey reads keycode 0 as AnyKey.
  const int keycode = keyval ? XKeysymToKeycode(d, keyval) : 0;
  if (keycode == 0) return fail("no key on this keyboard makes " + accel);
  // GDK's modifier bits become X ones, with Super on Mod4 and Alt on Mod1 as in the usual mapping.
  // "<Super><Shift>w" gives Mod4Mask | ShiftMask, which is 0x41.
  unsigned mods = 0;
  if (gmods & GDK_SHIFT_MASK) mods |= ShiftMask;
  if (gmods & GDK_CONTROL_MASK) mods |= ControlMask;
  if (gmods & GDK_MOD1_MASK) mods |= Mod1Mask;
  if (gmods & (GDK_SUPER_MASK | GDK_MOD4_MASK)) mods |= Mod4Mask;
  GdkDisplay* gd = gdk_display_get_default();
  // Without a trap, GDK's default handler would end the program on BadAccess.
  gdk_x11_display_error_trap_push(gd);
  for (unsigned extra : kLockMasks) XGrabKey(d, keycode, mods | extra, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  // XGrabKey only queues a request, so this round trip brings in the server's answers to the four
  // grabs before the trap is read.
  XSync(d, False);
  if (gdk_x11_display_error_trap_pop(gd) != 0) {
    // Some of the four grabs may have succeeded although another was refused, so the whole set is
    // released again.
    gdk_x11_display_error_trap_push(gd);
    for (unsigned extra : kLockMasks) XUngrabKey(d, keycode, mods | extra, DefaultRootWindow(d));
    XSync(d, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
    return fail("the key combination " + accel + " is grabbed by another program");
  }
  ungrab_on_main();
  g_grab = Grab{&app, keycode, mods};
  g_bound = keystring;
  return ok();
}

}  // namespace

dispatch::Value GlobalShortcutStatus::to_json() const {
  dispatch::Value o = dispatch::Value::object();
  o["value"] = value;
  o["reason"] = reason ? dispatch::Value(*reason) : dispatch::Value(nullptr);
  return o;
}

// The reason stays in g_unavailable so that later binding attempts fail with the same text.
Result<void> init_global_shortcuts(App&) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) {
    g_unavailable = "global shortcuts need an X11 session; this display does not allow global key grabs (Wayland)";
    return fail(g_unavailable);
  }
  // Events from a root-window grab belong to no GTK widget, hence a filter on the root window
  // itself. It lets events pass while nothing is grabbed.
  gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
  g_ready = true;
  return ok();
}

// A missing database, a failed lock and a query without a result all read as nothing stored, so
// callers fall back to the default instead of failing.
std::optional<std::string> read_stored_shortcut(App& app) {
  auto db = app.state().get<db::DbHandle>();
  if (!db) return std::nullopt;
  auto g = db->lock();
  if (!g) return std::nullopt;
  auto v = g->conn().query_row(kSettingsQuery, {std::string("global_shortcut")},
                               [](const db::Row& r) { return r.text(0); });
  if (!v) return std::nullopt;
  return *v;
}

// An empty signature does not count; then the colon-separated desktop list decides. With
// "sway:Hyprland" the first part ends at 4, the search resumes at 5 and the second part matches
// regardless of case.
bool is_hyprland() {
  const char* sig = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
  if (sig && *sig) return true;
  const char* desk = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desk) return false;
  std::string d = desk;
  std::size_t start = 0;
  for (;;) {
    const auto colon = d.find(':', start);
    std::string part = d.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (g_ascii_strcasecmp(part.c_str(), "hyprland") == 0) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

// A stored text wins even on Hyprland, and a blank one counts as not stored. Normalising turns a
// stored "Off" into "off", the form callers compare with.
std::string effective_shortcut(const std::optional<std::string>& stored, bool hyprland) {
  if (stored && !cli::is_blank(*stored)) return trim_lower(*stored);
  return hyprland ? "off" : kDefaultShortcut;
}

Result<std::string> to_gtk_accelerator(const std::string& accel) {
  static const std::vector<std::pair<std::string, std::string>> modifiers = {
      {"ctrl", "<Control>"},  {"control", "<Control>"},     {"cmdorctrl", "<Control>"}, {"commandorcontrol", "<Control>"},
      {"shift", "<Shift>"},   {"alt", "<Alt>"},             {"option", "<Alt>"},        {"super", "<Super>"},
      {"meta", "<Super>"},    {"cmd", "<Super>"},           {"command", "<Super>"}};
  std::string lower = trim_lower(accel);
  if (lower.empty()) return fail("an empty text names no key");
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto plus = lower.find('+', start);
    parts.push_back(lower.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  std::string out;
  // Each part before the last must be a modifier: "super+shift+w" gives "<Super><Shift>" here and
  // "w" below. Parts are not trimmed, so "ctrl + a" fails on "ctrl " with its space.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = std::find_if(modifiers.begin(), modifiers.end(), [&](const auto& m) { return m.first == parts[i]; });
    if (it == modifiers.end()) return fail("unknown modifier `" + parts[i] + "`");
    out += it->second;
  }
  std::string key = parts.back();
  // "ctrl+" ends here with an empty last part; "ctrl++" already failed above on its empty middle
  // part.
  if (key.empty()) return fail("no key after the modifiers");
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"space", "space"}, {"enter", "Return"}, {"return", "Return"}, {"tab", "Tab"}, {"escape", "Escape"}, {"esc", "Escape"},
      {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"}, {"home", "Home"}, {"end", "End"},
      {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"up", "Up"}, {"down", "Down"}, {"left", "Left"}, {"right", "Right"}};
  std::string keysym_name;
  // Named keys come first, then a single ASCII letter or digit, then F1 to F24. A lone "f" is a
  // letter, "f12" becomes "F12" and "f25" matches nothing.
  if (auto it = std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == key; }); it != names.end()) {
    keysym_name = it->second;
  } else if (key.size() == 1 && g_ascii_isalnum(key[0])) {
    keysym_name = key;
  } else if (key.size() >= 2 && key[0] == 'f' && std::all_of(key.begin() + 1, key.end(), ::isdigit) && std::atoi(key.c_str() + 1) >= 1 &&
             std::atoi(key.c_str() + 1) <= 24) {
    keysym_name = "F" + key.substr(1);
  } else {
    return fail("unknown key `" + key + "`");
  }
  // Catches names that passed the tests above but that GDK does not know: "f05" is in range as 5,
  // yet "F05" names no key.
  if (gdk_keyval_from_name(keysym_name.c_str()) == GDK_KEY_VoidSymbol) return fail("unknown key `" + key + "`");
  return out + keysym_name;
}

// A bad text fails before the current grab is touched. The lambda borrows this function's locals,
// so on_main has to finish it before returning.
Result<void> register_shortcut(App& app, const std::string& accel) {
  auto keystring = to_gtk_accelerator(accel);
  if (!keystring) return fail("not a shortcut: " + keystring.error().message);
  return app.on_main([&]() { return bind_on_main(app, *keystring, accel); });
}

void unregister_all_shortcuts(App& app) {
  app.on_main([&]() {
    ungrab_on_main();
  });
}

// A failure is only logged, so a combination that is already taken does not stop the launch.
void register_shortcut_at_launch(App& app) {
  const std::string accel = effective_shortcut(read_stored_shortcut(app), is_hyprland());
  if (accel == "off") return;
  if (auto r = register_shortcut(app, accel); !r) {
    logging::logger("velbrin_lib::desktop")->warn("global shortcut {} not registered: {}", accel, r.error().message);
  }
}

// The filter reports press and release alike; acting on both would toggle the window back when the
// key is let go.
void on_global_shortcut(App& app, bool pressed) {
  if (pressed) toggle_main_window(app);
}

GlobalShortcutStatus get_global_shortcut(App& app) {
  const auto stored = read_stored_shortcut(app);
  const bool hypr = is_hyprland();
  GlobalShortcutStatus s{effective_shortcut(stored, hypr), std::nullopt};
  // The reason explains the default; an explicitly stored "off" carries none.
  if (!stored && hypr) s.reason = kHyprlandReason;
  return s;
}

Result<GlobalShortcutStatus> set_global_shortcut(App& app, const std::string& requested) {
  const std::string n = trim_lower(requested);
  const std::string p = effective_shortcut(read_stored_shortcut(app), is_hyprland());
  // Asking for the shortcut already in effect changes neither the grab nor the database.
  if (n == p) return GlobalShortcutStatus{n, std::nullopt};
  // Releasing up front also serves "off", which registers nothing afterwards.
  unregister_all_shortcuts(app);
  Result<void> reg = n == "off" ? ok() : register_shortcut(app, n);
  if (reg) {
    auto db = app.state().get<db::DbHandle>();
    if (!db) return fail("no database");
    auto g = db->lock();
    if (!g) return fail(g.error());
    auto w = g->conn().execute(kSettingsUpsert, {std::string("global_shortcut"), n});
    if (!w) return fail(w.error());
    return GlobalShortcutStatus{n, std::nullopt};
  }
  // Nothing was written, so p is still the configured value; it was released above and is
  // requested again.
  if (p != "off") (void)register_shortcut(app, p);
  return fail(n + " is already used by something else (" + reg.error().message + "); " + p + " is kept");
}

}  // namespace velbrin::desktop
