#include "platform/single_instance.h"

#include <gio/gio.h>

#include <chrono>
#include <thread>

namespace platform::single_instance {
namespace {

using Handler = std::function<void(std::vector<std::string>)>;

void on_open(GApplication*, GFile** files, gint n, gchar*, gpointer data) {
  std::vector<std::string> links;
  for (gint i = 0; i < n; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) links.emplace_back(uri);
    g_free(uri);
  }
  (*static_cast<Handler*>(data))(std::move(links));
}

void on_activate(GApplication*, gpointer data) { (*static_cast<Handler*>(data))({}); }

// Hands this launch's links (or, with none, a knock) to the running instance,
// and makes sure the call has left this process before it ends.
void hand_over(GApplication* remote, const std::vector<std::string>& links) {
  if (links.empty()) {
    g_application_activate(remote);
  } else {
    std::vector<GFile*> files;
    for (const auto& l : links) files.push_back(g_file_new_for_uri(l.c_str()));
    g_application_open(remote, files.data(), static_cast<gint>(files.size()), "");
    for (GFile* f : files) g_object_unref(f);
  }
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

}  // namespace

std::vector<std::string> links_in(const std::vector<std::string>& args, const std::string& scheme) {
  std::vector<std::string> out;
  if (scheme.empty()) return out;
  for (const auto& a : args)
    if (a.size() > scheme.size() && a[scheme.size()] == ':' &&
        g_ascii_strncasecmp(a.c_str(), scheme.c_str(), scheme.size()) == 0)
      out.push_back(a);
  return out;
}

Outcome claim(const std::string& app_id, const std::vector<std::string>& links, bool wait_for_name,
              std::function<void(std::vector<std::string>)> on_links) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_OPEN);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
      Outcome o{Role::Unavailable, error ? error->message : "registration failed"};
      g_clear_error(&error);
      g_object_unref(app);
      return o;
    }
    if (!g_application_get_is_remote(app)) {
      // Kept for the process's life, with its handler: the name goes when the process ends.
      auto* handler = new Handler(std::move(on_links));
      g_signal_connect(app, "open", G_CALLBACK(on_open), handler);
      g_signal_connect(app, "activate", G_CALLBACK(on_activate), handler);
      return {Role::Primary, "the name " + app_id + " is ours"};
    }
    if (wait_for_name && std::chrono::steady_clock::now() < deadline) {
      g_object_unref(app);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    hand_over(app, links);
    g_object_unref(app);
    return {Role::HandedOver, std::to_string(links.size()) + " link(s) given to the running instance"};
  }
}

}  // namespace platform::single_instance
