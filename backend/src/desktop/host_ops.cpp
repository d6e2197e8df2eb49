/*
 * Carries out what the page asks of the desktop: host_op picks a handler by the message's kind,
 * and the handler picks the step by its op. Window, notification and version requests are answered
 * before host_op returns, while the clipboard and dialog handlers take over `done`, because GTK
 * may deliver their result later through a callback. Successful answers are JSON text, with null
 * where there is no value to give.
 */
#include "desktop/host_ops.h"

#include <algorithm>

#include <libnotify/notify.h>

#include "desktop/window.h"
#include "encoding/base64.h"
#include "json/write.h"

namespace velbrin::desktop {

namespace {

// A missing or non-string op becomes an empty string, which matches no operation and so ends in
// the unknown-operation failure.
std::string op_of(const nlohmann::json& msg) {
  return msg.contains("op") && msg["op"].is_string() ? msg["op"].get<std::string>() : std::string();
}

// Missing and wrongly typed fields read as empty text, so callers can't tell them from a field
// that was sent empty.
std::string text_of(const nlohmann::json& msg, const char* key) {
  return msg.contains(key) && msg[key].is_string() ? msg[key].get<std::string>() : std::string();
}

dispatch::Outcome null_answer() { return std::string("null"); }

dispatch::Outcome unknown_op(const std::string& kind, const std::string& op) {
  return fail("unknown " + kind + " operation: " + op);
}

// Gives the pointer in root window coordinates, which the GTK move and resize drags expect.
// Without a seat or pointer it returns false and leaves x and y as they were.
bool pointer_position(GtkWindow* w, int* x, int* y) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  gdk_device_get_position(pointer, nullptr, x, y);
  return true;
}

// Names are matched exactly, including case, and `edge` is written only on a match, so it may be
// read only after a true result.
bool edge_of(const std::string& direction, GdkWindowEdge* edge) {
  static const std::pair<const char*, GdkWindowEdge> edges[] = {
      {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
      {"West", GDK_WINDOW_EDGE_WEST},           {"East", GDK_WINDOW_EDGE_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST}, {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}};
  for (const auto& [name, e] : edges) {
    if (direction == name) {
      *edge = e;
      return true;
    }
  }
  return false;
}

// The largest minimum size the window takes: its opening size, or the work area of the monitor it
// is on when that is smaller.
MinSize min_size_limit(GtkWindow* w) {
  // A default WindowEntry holds the opening size, so a change to its defaults also moves this
  // limit.
  const WindowEntry entry;
  MinSize limit{entry.width, entry.height};
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  // Before the window is realized it has no GdkWindow, so the primary monitor stands in. There may
  // be none, and then the opening size alone is the limit.
  GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
  if (monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // Each side is cut on its own: an opening size of 1200 by 800 on a work area of 1024 by 1000
    // gives 1024 by 800. A side reported as zero is ignored.
    if (area.width > 0) limit.width = std::min(limit.width, area.width);
    if (area.height > 0) limit.height = std::min(limit.height, area.height);
  }
  return limit;
}

dispatch::Outcome window_op(App& app, const nlohmann::json& msg) {
  GtkWindow* w = app.main_window();
  const std::string op = op_of(msg);
  if (!w) return fail("the main window does not exist");
  if (op == "minimize") {
    gtk_window_iconify(w);
  } else if (op == "toggleMaximize") {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
  } else if (op == "close") {
    gtk_window_close(w);
  } else if (op == "startDrag" || op == "startResize") {
    // The message brings no button event along, so the pointer position is asked for here, and the
    // drag is started as one of button 1 at the current time.
    int x = 0, y = 0;
    pointer_position(w, &x, &y);
    if (op == "startDrag") {
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    } else {
      GdkWindowEdge edge;
      if (!edge_of(text_of(msg, "direction"), &edge)) return fail("unknown resize direction");
      gtk_window_begin_resize_drag(w, edge, 1, x, y, GDK_CURRENT_TIME);
    }
  } else if (op == "setMinSize") {
    // A message without a size is passed on as JSON null, which min_size_from turns into {0, 0},
    // lifting an earlier minimum.
    auto min = min_size_from(msg.contains("size") ? msg["size"] : nlohmann::json(), min_size_limit(w));
    if (!min) return fail(min.error());
    GdkGeometry g{};
    g.min_width = min->width;
    g.min_height = min->height;
    gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
  } else {
    return unknown_op("window", op);
  }
  return null_answer();
}

// Both forms of one copied selection. The clipboard holds the object until its contents are
// replaced or cleared, since other programs may paste at any time in between.
struct HtmlClip {
  std::string html;
  std::string text;
};

void clipboard_op(App&, const nlohmann::json& msg, std::function<void(dispatch::Outcome)> done) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const std::string op = op_of(msg);
  if (op == "writeText") {
    const std::string text = text_of(msg, "text");
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    // Asks a clipboard manager to keep the text, so it can outlive the program.
    gtk_clipboard_store(cb);
    done(null_answer());
  } else if (op == "writeHtml") {
    // The last number of each entry comes back as `info` in the callback below: 1 asks for the
    // HTML, 2 for the plain-text alternative.
    static const GtkTargetEntry targets[] = {
        {const_cast<gchar*>("text/html"), 0, 1}, {const_cast<gchar*>("UTF8_STRING"), 0, 2},
        {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 2}, {const_cast<gchar*>("TEXT"), 0, 2},
        {const_cast<gchar*>("STRING"), 0, 2}};
    auto* clip = new HtmlClip{text_of(msg, "html"), text_of(msg, "text")};
    // Nothing is copied to other programs yet. The first callback supplies the bytes at each
    // paste, and the second frees the clip when the clipboard lets go of it.
    gtk_clipboard_set_with_data(
        cb, targets, G_N_ELEMENTS(targets),
        [](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
          auto* c = static_cast<HtmlClip*>(data);
          if (info == 1) {
            gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                                   reinterpret_cast<const guchar*>(c->html.data()), static_cast<gint>(c->html.size()));
          } else {
            gtk_selection_data_set_text(sel, c->text.c_str(), static_cast<gint>(c->text.size()));
          }
        },
        [](GtkClipboard*, gpointer data) { delete static_cast<HtmlClip*>(data); }, clip);
    done(null_answer());
  } else if (op == "readImage") {
    // GTK passes just one pointer through to the callback, so `done` moves to the heap; the
    // callback's unique_ptr frees it on both ways out.
    auto* pending = new std::function<void(dispatch::Outcome)>(std::move(done));
    gtk_clipboard_request_image(
        cb,
        [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
          std::unique_ptr<std::function<void(dispatch::Outcome)>> cb(static_cast<std::function<void(dispatch::Outcome)>*>(data));
          // A clipboard without an image is an ordinary answer of null, not a failure.
          if (!pixbuf) {
            (*cb)(null_answer());
            return;
          }
          // Makes a new pixbuf with four bytes per pixel, whether or not the source had alpha.
          // FALSE means that no colour is turned transparent.
          GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
          const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
          const int stride = gdk_pixbuf_get_rowstride(rgba);
          const guchar* px = gdk_pixbuf_read_pixels(rgba);
          std::string bytes;
          bytes.reserve(static_cast<std::size_t>(w) * h * 4);
          // Rows may be padded up to the stride, so each is copied separately and without its
          // padding: an image 3 wide and 2 high gives 2 times 12, or 24 bytes.
          for (int y = 0; y < h; ++y) bytes.append(reinterpret_cast<const char*>(px + y * stride), static_cast<std::size_t>(w) * 4);
          g_object_unref(rgba);
          nlohmann::ordered_json o;
          o["width"] = w;
          o["height"] = h;
          o["rgba"] = encoding::base64_encode(std::string_view(bytes));
          (*cb)(json::dump_compact(o));
        },
        pending);
  } else {
    done(unknown_op("clipboard", op));
  }
}

void dialog_op(App& app, const nlohmann::json& msg, std::function<void(dispatch::Outcome)> done) {
  const std::string op = op_of(msg);
  if (op != "pickFolder") {
    done(unknown_op("dialog", op));
    return;
  }
  std::string title = text_of(msg, "title");
  if (title.empty()) title = "choose a folder";
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.c_str(), app.main_window(),
                                                          GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  auto* pending = new std::function<void(dispatch::Outcome)>(std::move(done));
  // The dialog owns the callback through its object data, so the callback lives exactly as long as
  // the dialog and is freed with it.
  g_object_set_data_full(G_OBJECT(dlg), "velbrin-done", pending,
                         [](gpointer p) { delete static_cast<std::function<void(dispatch::Outcome)>*>(p); });
  g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                     auto* cb = static_cast<std::function<void(dispatch::Outcome)>*>(g_object_get_data(G_OBJECT(d), "velbrin-done"));
                     // Stays null when the user cancels, or when the chosen folder has no local
                     // path.
                     std::string answer = "null";
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         answer = json::dump_compact(nlohmann::ordered_json(std::string(path)));
                         g_free(path);
                       }
                     }
                     (*cb)(answer);
                     // The chooser's own teardown waits until the main loop has nothing else to
                     // do: what the page asks for on the answer is answered first.
                     g_idle_add_full(G_PRIORITY_LOW, +[](gpointer p) -> gboolean {
                       g_object_unref(p);
                       return G_SOURCE_REMOVE;
                     }, d, nullptr);
                   }),
                   nullptr);
  // Returns at once; the reference from creating the dialog is kept until the idle call after the
  // response drops it.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

dispatch::Outcome notification_op(const nlohmann::json& msg) {
  const std::string op = op_of(msg);
  // Both questions are answered without asking the user. The inner quotes make the answer a JSON
  // string.
  if (op == "permission" || op == "request") return std::string("\"granted\"");
  if (op != "send") return unknown_op("notification", op);
  // libnotify is started on the first send only, and a failed start is tried again at the next
  // one.
  if (!notify_is_initted() && !notify_init("velbrin")) return fail("desktop notifications are not available");
  const std::string title = text_of(msg, "title");
  const std::string body = text_of(msg, "body");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), kAppId);
  GError* err = nullptr;
  const bool shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) {
    std::string text = err ? err->message : "the notification could not be shown";
    if (err) g_error_free(err);
    return fail(text);
  }
  return null_answer();
}

}  // namespace

// With a limit of 1200 by 800, a request of 900.7 by 600 becomes 900 by 600, and one of 5000 by -5
// becomes 1200 by 0.
Result<MinSize> min_size_from(const nlohmann::json& size, MinSize limit) {
  if (size.is_null()) return MinSize{};
  if (!size.is_object() || !size.contains("width") || !size.contains("height") || !size["width"].is_number() ||
      !size["height"].is_number()) {
    return fail("setMinSize: size must be {width, height} in logical pixels, or null");
  }
  // Clamped as doubles first: a huge number must never reach the cast to int.
  auto side = [](const nlohmann::json& v, int most) {
    // std::clamp needs a lower bound no greater than the upper one, so a negative limit is raised
    // to 0 first.
    return static_cast<int>(std::clamp(v.get<double>(), 0.0, static_cast<double>(std::max(most, 0))));
  };
  return MinSize{side(size["width"], limit.width), side(size["height"], limit.height)};
}

// `done` is moved only into the branch that may keep it for later; the other branches call it
// here, before returning.
void host_op(App& app, const std::string& kind, const nlohmann::json& msg, std::function<void(dispatch::Outcome)> done) {
  if (kind == "window") {
    done(window_op(app, msg));
  } else if (kind == "clipboard") {
    clipboard_op(app, msg, std::move(done));
  } else if (kind == "dialog") {
    dialog_op(app, msg, std::move(done));
  } else if (kind == "notification") {
    done(notification_op(msg));
  } else if (kind == "app") {
    if (op_of(msg) == "version") {
      done(std::string("\"") + kVersion + "\"");
    } else {
      done(unknown_op("app", op_of(msg)));
    }
  } else {
    done(fail("unknown bridge message kind: " + kind));
  }
}

// Takes an absolute path as well as a link, because the GIO launcher wants a URI. The conversion
// also escapes characters, so a space in a file name becomes %20. Anything not starting with a
// slash goes through as given.
Result<void> open_with_default_app(const std::string& uri_or_path) {
  std::string uri = uri_or_path;
  if (!uri.empty() && uri.front() == '/') {
    char* u = g_filename_to_uri(uri_or_path.c_str(), nullptr, nullptr);
    if (u) {
      uri = u;
      g_free(u);
    }
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "no application opens this";
    if (err) g_error_free(err);
    return fail(text);
  }
  return ok();
}

}  // namespace velbrin::desktop
