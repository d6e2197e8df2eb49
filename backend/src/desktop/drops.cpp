#include "desktop/drops.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "desktop/actions.h"
#include "logging/log.h"

namespace velbrin::desktop {

namespace {

// What the window knows about one drag from outside, kept on its drag context.
struct OutsideDrag {
  bool requested = false;  // the uri-list was asked for
  bool received = false;   // and has arrived (or failed)
  std::vector<std::string> uris;
  bool has_files = false;  // the list names at least one local regular file
};

constexpr const char* kDragKey = "velbrin-outside-drag";

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool from_outside(GdkDragContext* ctx) { return gtk_drag_get_source_widget(ctx) == nullptr; }

// A drag the window may take over: from another program, offering a uri-list, and copyable (a
// move would let the source delete the file once the drop is reported done).
bool may_take(GdkDragContext* ctx) {
  if (!from_outside(ctx) || !(gdk_drag_context_get_actions(ctx) & GDK_ACTION_COPY)) return false;
  const GdkAtom want = uri_list_atom();
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == want) return true;
  return false;
}

OutsideDrag* drag_of(GdkDragContext* ctx) { return static_cast<OutsideDrag*>(g_object_get_data(G_OBJECT(ctx), kDragKey)); }

OutsideDrag& start_drag(GdkDragContext* ctx) {
  auto* d = new OutsideDrag;
  g_object_set_data_full(G_OBJECT(ctx), kDragKey, d, [](gpointer p) { delete static_cast<OutsideDrag*>(p); });
  return *d;
}

// The window holds this drag: its list is awaited, or it names files.
bool held(const OutsideDrag* d) { return d && (!d->received || d->has_files); }

gboolean on_motion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  OutsideDrag* d = drag_of(ctx);
  if (!d) {
    if (!may_take(ctx)) return FALSE;
    d = &start_drag(ctx);
  }
  if (!d->requested) {
    d->requested = true;
    gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  }
  if (!held(d)) return FALSE;
  gdk_drag_status(ctx, d->received ? GDK_ACTION_COPY : GdkDragAction(0), time);
  return TRUE;
}

void on_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time, gpointer) {
  OutsideDrag* d = drag_of(ctx);
  // Only the answer to the window's own request; WebKit's requests reach WebKit.
  if (!d || !d->requested || d->received || gtk_selection_data_get_target(data) != uri_list_atom()) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  d->received = true;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) d->uris.emplace_back(*u);
    g_strfreev(uris);
  }
  d->has_files = !file_drop_actions(d->uris).empty();
  // Answered now rather than on the next motion, so a drop right away is taken too. A list
  // without files is refused until WebKit answers the next motion itself.
  gdk_drag_status(ctx, d->has_files ? GDK_ACTION_COPY : GdkDragAction(0), time);
}

void on_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer) {
  // WebKit never saw the drag the window holds, so it is not told that it left either.
  if (held(drag_of(ctx))) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  OutsideDrag* d = drag_of(ctx);
  if (!held(d)) return FALSE;
  // The files are read again: the list may have been offered long before the drop.
  auto actions = d->received ? file_drop_actions(d->uris) : std::vector<cli::Action>{};
  gtk_drag_finish(ctx, actions.empty() ? FALSE : TRUE, FALSE, time);
  if (actions.empty()) return TRUE;
  logging::logger("velbrin_lib::desktop")->info("{} file(s) dropped on the window", actions.size());
  dispatch_actions(*static_cast<App*>(data), actions);
  return TRUE;
}

// A file address of this machine: no host, "localhost" or this machine's name.
bool local_host(const gchar* host) {
  return host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0 ||
         g_ascii_strcasecmp(host, g_get_host_name()) == 0;
}

}  // namespace

std::vector<cli::Action> file_drop_actions(const std::vector<std::string>& uris) {
  std::vector<cli::Action> out;
  for (const auto& uri : uris) {
    if (g_ascii_strncasecmp(uri.c_str(), "file:", 5) != 0) continue;
    gchar* host = nullptr;
    gchar* name = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = name != nullptr && local_host(host);
    std::string path = name ? name : "";
    g_free(name);
    g_free(host);
    if (!local || path.empty() || !g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    cli::Action a{cli::ActionKind::file, path};
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

void install_file_drops(App& app, WebKitWebView* webview) {
  // Connected before WebKit's own handlers run, so a held drag never reaches them.
  g_signal_connect(webview, "drag-motion", G_CALLBACK(on_motion), &app);
  g_signal_connect(webview, "drag-data-received", G_CALLBACK(on_data_received), &app);
  g_signal_connect(webview, "drag-leave", G_CALLBACK(on_leave), &app);
  g_signal_connect(webview, "drag-drop", G_CALLBACK(on_drop), &app);
}

}  // namespace velbrin::desktop
