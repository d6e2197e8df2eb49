// A Secret Service that never answers: it owns org.freedesktop.secrets on the session bus and
// drops every method call addressed to it. Prints the bus address, then lives until stdin closes.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(msg) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(msg);
    return nullptr;
  }
  return msg;
}

}  // namespace

int main() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", err->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!reply) {
    std::fprintf(stderr, "could not own the name: %s\n", err->message);
    return 1;
  }
  g_variant_unref(reply);
  std::printf("%s\n", std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  g_object_unref(bus);
  return 0;
}
