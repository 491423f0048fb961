#include "platform/single_instance.h"

#include <gio/gio.h>
#include <sys/wait.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/bundle.h"
#include "platform/process.h"

namespace platform::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Handler = std::function<void(std::vector<std::string>)>;

// The bus messages the primary of org.gtk.Application answers after its main
// loop has handled them: a reply means the links were taken.
constexpr int kHandOverTimeoutMs = 25000;
constexpr auto kWaitForName = 10s;
// A holder may end without answering (it hands over to a successor of its own);
// the next holder is tried for this long, beyond the wait of a queued successor.
constexpr auto kTryHolders = 30s;

std::mutex links_mutex;
std::vector<std::string> all_links;    // guarded by links_mutex
std::vector<std::string> later_links;  // guarded by links_mutex

// Set once by claim, which its caller waits for before any other thread asks.
GDBusConnection* session = nullptr;
std::string own_name;  // the application id, when this process holds it
// Set before claim runs, read by claim alone.
std::optional<Refusal> early_refusal;

void note(const std::vector<std::string>& links, bool later) {
  std::lock_guard lock(links_mutex);
  all_links.insert(all_links.end(), links.begin(), links.end());
  if (later) later_links.insert(later_links.end(), links.begin(), links.end());
}

void on_open(GApplication*, GFile** files, gint n, gchar*, gpointer data) {
  std::vector<std::string> links;
  for (gint i = 0; i < n; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) links.emplace_back(uri);
    g_free(uri);
  }
  note(links, true);
  (*static_cast<Handler*>(data))(std::move(links));
}

void on_activate(GApplication*, gpointer data) { (*static_cast<Handler*>(data))({}); }

GVariant* bus_call(const char* method, GVariant* args, const GVariantType* reply, GError** error) {
  return g_dbus_connection_call_sync(session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, args, reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
}

std::optional<std::string> name_owner(const std::string& name) {
  GVariant* r = bus_call("GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), nullptr);
  if (!r) return std::nullopt;
  const gchar* owner = nullptr;
  g_variant_get(r, "(&s)", &owner);
  std::string out = owner ? owner : "";
  g_variant_unref(r);
  return out;
}

std::optional<pid_t> pid_of(const std::string& unique_name) {
  GVariant* r =
      bus_call("GetConnectionUnixProcessID", g_variant_new("(s)", unique_name.c_str()), G_VARIANT_TYPE("(u)"), nullptr);
  if (!r) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return static_cast<pid_t>(pid);
}

// RequestName's answer (1 owner, 2 queued, 3 exists, 4 already owner), 0 on error.
guint32 request_name(const std::string& name, guint32 flags) {
  GVariant* r = bus_call("RequestName", g_variant_new("(su)", name.c_str(), flags), G_VARIANT_TYPE("(u)"), nullptr);
  if (!r) return 0;
  guint32 answer = 0;
  g_variant_get(r, "(u)", &answer);
  g_variant_unref(r);
  return answer;
}

void release_name(const std::string& name) {
  if (GVariant* r = bus_call("ReleaseName", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), nullptr))
    g_variant_unref(r);
}

std::vector<std::string> queued_owners(const std::string& name) {
  std::vector<std::string> out;
  GVariant* r = bus_call("ListQueuedOwners", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(as)"), nullptr);
  if (!r) return out;
  GVariantIter* it = nullptr;
  const gchar* n = nullptr;
  g_variant_get(r, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &n)) out.emplace_back(n);
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

// The object path GApplication exports for an id: "." becomes "/", "-" becomes "_".
std::string object_path(const std::string& app_id) {
  std::string path = "/" + app_id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

struct Holder {
  bool ours = false;
  std::string detail;  // "process 123 (/usr/bin/python3)"
};

// Who holds the name, judged by the executable of the process behind the bus connection.
Holder holder(const std::string& unique_name, const std::string& app_id) {
  const auto pid = pid_of(unique_name);
  if (!pid) return {false, unique_name + " (its process is unknown)"};
  const fs::path proc_exe = "/proc/" + std::to_string(*pid) + "/exe";
  std::error_code ec;
  const fs::path shown = fs::read_symlink(proc_exe, ec);
  const std::string detail = "process " + std::to_string(*pid) + " (" + (ec ? "executable unreadable" : shown.string()) + ")";
  const auto& own = executable_path();
  return {own && bundle::is_copy_of_this_application(proc_exe, *own, app_id), detail};
}

// Hands the links (or a knock) to the instance behind `unique_name` and waits
// for its answer, which it gives once its main loop has taken them.
bool hand_over(const std::string& unique_name, const std::string& app_id, const std::vector<std::string>& links,
               std::string& error_text) {
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = nullptr;
  const char* method = "Activate";
  if (links.empty()) {
    args = g_variant_new("(a{sv})", &platform_data);
  } else {
    method = "Open";
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& l : links) g_variant_builder_add(&uris, "s", l.c_str());
    args = g_variant_new("(assa{sv})", &uris, "", &platform_data);
  }
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(session, unique_name.c_str(), object_path(app_id).c_str(),
                                            "org.gtk.Application", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            kHandOverTimeoutMs, nullptr, &error);
  if (r) {
    g_variant_unref(r);
    return true;
  }
  error_text = error ? error->message : "no answer";
  g_clear_error(&error);
  return false;
}

// Connects to the session bus (the process's one connection); the outcome when there is none.
std::optional<Outcome> connect() {
  GError* error = nullptr;
  session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (session) return std::nullopt;
  Outcome o{Role::Unavailable, error ? error->message : "no session bus"};
  g_clear_error(&error);
  return o;
}

std::string handed_over_detail(const std::vector<std::string>& links, const Holder& h) {
  return std::to_string(links.size()) + " link(s) given to the running instance, " + h.detail;
}

std::string not_ours_detail(const std::string& app_id, const Holder& h) {
  return "the name " + app_id + " is held by " + h.detail + ", which is not a copy of this application — running alone";
}

// True (with its error) when the early try already asked `owner` and had no answer.
bool refused_before(const std::string& owner, std::string& error_text) {
  auto r = std::exchange(early_refusal, std::nullopt);
  if (!r || r->owner != owner) return false;
  error_text = r->error;
  return true;
}

// Queues for the name behind an ending instance; true once this process owns it.
bool queue_for_name(const std::string& app_id, std::chrono::steady_clock::time_point deadline) {
  const guint32 answer = request_name(app_id, 0);
  if (answer == 1 || answer == 4) return true;
  if (answer != 2) return false;
  const char* me = g_dbus_connection_get_unique_name(session);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto owner = name_owner(app_id); owner && me && *owner == me) return true;
    std::this_thread::sleep_for(50ms);
  }
  // Out of the queue again, so that the name never reaches a process that no longer wants it.
  release_name(app_id);
  return name_owner(app_id) == std::optional<std::string>(me ? me : "");
}

Outcome become_primary(GApplication* app, const std::string& app_id, Handler on_links) {
  // Kept for the process's life, with its handler: the name goes when the process ends.
  auto* handler = new Handler(std::move(on_links));
  g_signal_connect(app, "open", G_CALLBACK(on_open), handler);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), handler);
  own_name = app_id;
  return {Role::Primary, "the name " + app_id + " is ours"};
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
  note(links, false);
  if (auto none = connect()) return *none;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kWaitForName;
  std::string last_error;
  for (;;) {
    if (const auto owner = name_owner(app_id)) {
      const Holder h = holder(*owner, app_id);
      if (!h.ours) return {Role::Unavailable, not_ours_detail(app_id, h)};
      if (wait_for_name) {
        wait_for_name = false;  // queue once; after that, a second launch like any other
        if (!queue_for_name(app_id, deadline)) continue;
      } else if (!refused_before(*owner, last_error) && hand_over(*owner, app_id, links, last_error)) {
        return {Role::HandedOver, handed_over_detail(links, h)};
      } else if (name_owner(app_id) != owner && std::chrono::steady_clock::now() < start + kTryHolders) {
        // It ended without taking them (a hand-over of its own, a quit): try whoever holds the name next.
        // One that holds on to the name without answering is not asked twice.
        std::this_thread::sleep_for(100ms);
        continue;
      } else {
        return {Role::Unavailable, "the running instance did not take the links (" + last_error + ") — running alone"};
      }
    }
    GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_OPEN);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
      Outcome o{Role::Unavailable, error ? error->message : "registration failed"};
      g_clear_error(&error);
      g_object_unref(app);
      return o;
    }
    if (!g_application_get_is_remote(app)) return become_primary(app, app_id, std::move(on_links));
    // Taken between the look and the claim: look again.
    g_object_unref(app);
    if (std::chrono::steady_clock::now() >= start + kTryHolders)
      return {Role::Unavailable, "the name " + app_id + " changed hands too often — running alone"};
  }
}

Outcome hand_over_early(const std::string& app_id, const std::vector<std::string>& links, Refusal& refused) {
  if (auto none = connect()) return *none;
  const auto owner = name_owner(app_id);
  if (!owner) return {Role::Unavailable, "nobody holds the name " + app_id};
  const Holder h = holder(*owner, app_id);
  if (!h.ours) return {Role::Unavailable, not_ours_detail(app_id, h)};
  std::string error_text;
  if (hand_over(*owner, app_id, links, error_text)) return {Role::HandedOver, handed_over_detail(links, h)};
  refused = {*owner, error_text};
  return {Role::Unavailable, "the running instance did not take the links (" + error_text + ")"};
}

void remember_refusal(Refusal refused) {
  if (!refused.owner.empty()) early_refusal = std::move(refused);
}

std::vector<std::string> received_links() {
  std::lock_guard lock(links_mutex);
  return all_links;
}

std::vector<std::string> handed_over_links() {
  std::lock_guard lock(links_mutex);
  return later_links;
}

SuccessorSeen watch_successor(pid_t pid, std::chrono::milliseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  const bool named = session && !own_name.empty();
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) return {false, "it ended at once with exit code " + std::to_string(WEXITSTATUS(status))};
      return {false, "it ended at once by signal " + std::to_string(WTERMSIG(status))};
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (named) {
      for (const auto& queued : queued_owners(own_name))
        if (pid_of(queued) == std::optional<pid_t>(pid)) return {true, "it waits for the name " + own_name};
    } else if (waited >= 1s) {
      return {true, "it still runs after 1 s"};
    }
    if (waited >= bound)
      return {false, "it was not seen running within " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s"};
    std::this_thread::sleep_for(50ms);
  }
}

void flush_bus() {
  if (session) g_dbus_connection_flush_sync(session, nullptr, nullptr);
}

}  // namespace platform::single_instance
