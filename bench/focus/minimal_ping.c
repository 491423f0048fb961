/* The floor of a hand-over to the running shell: one D-Bus call to it and nothing else.
   It connects to the session bus, pings the owner of NAME (org.freedesktop.DBus.Peer.Ping,
   which changes nothing there) and ends; exit status 0 when the owner answered.
     minimal_ping NAME */
#include <gio/gio.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  if (!bus) return 1;
  GVariant* r = g_dbus_connection_call_sync(bus, argv[1], "/", "org.freedesktop.DBus.Peer", "Ping", NULL, NULL,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, NULL, NULL);
  if (!r) return 1;
  g_variant_unref(r);
  return 0;
}
