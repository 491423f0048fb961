#include "shell/deep_links.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/debug_log.h"
#include "deeplink/deep_link.h"
#include "mover/decide.h"
#include "shell/environment.h"
#include "shell/fokus_shell.h"
#include "shell/state.h"
#include "windows/kinds.h"

namespace shell {

using platform::App;

namespace {

// Main thread only.
bool wired = false;

deep_link::Context context(App& app) {
  deep_link::Context c;
  c.writing_locked = [] { return WRITING_LOCKED.load(); };
  c.fokus_running = [&app] { return fokus_running(app); };
  c.has_main_window = [&app] { return app.has_window(std::string(windows::kMain)); };
  c.navigate_main = [&app](const std::string& url) { return app.navigate(std::string(windows::kMain), url); };
  c.staging_origin = origins().staging;
  return c;
}

}  // namespace

void wire_deep_links(App& app) {
  wired = true;
  const auto ctx = context(app);
  const std::string& base = launch_values().env.base_url;
  // Those this launch was started with, picked out by the same rule as a later launch's, and any handed over since.
  for (const auto& url : deep_link::facility_urls(app.links_received())) deep_link::handle_deep_link(ctx, base, url);
}

void links_from_later_launch(App& app, std::vector<std::string> links) {
  if (links.empty()) return;  // a plain second launch: the running shell stays as it is
  if (!wired) return;         // kept among the links received; wiring handles them
  // As the deep-link facility hands them over: one notification, a JSON array of URLs.
  deep_link::handle_deep_link_event(context(app), launch_values().env.base_url, nlohmann::json(links).dump());
}

}  // namespace shell
