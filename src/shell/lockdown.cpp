#include "shell/lockdown.h"

#include <chrono>

#include "aac/aac.h"
#include "common/debug_log.h"
#include "guard/guard.h"
#include "shell/fokus_shell.h"
#include "shell/state.h"
#include "windows/kinds.h"
#include "windows/vendor_windows.h"

namespace shell {

using namespace std::chrono_literals;
using platform::App;
using platform::Task;

namespace {

// An Ok(()) / Err(e) in the debug form the shortcut lines use.
std::string debug_form(const common::Status& s) { return s.ok() ? "Ok(())" : "Err(\"" + s.error() + "\")"; }

}  // namespace

Task<nlohmann::json> begin_lockdown(App& app) {
  debug_log("[CMD] begin_lockdown called");
  const std::string main(windows::kMain);
  const bool ok = app.has_window(main);
  if (ok) {
    WRITING_LOCKED.store(true);
    guard::set(app.paths(), "begin_lockdown");
    SKRIVEPROVE_OPEN.store(true);
    debug_log("[SHORTCUT] register cmd+q (lockdown) -> " + debug_form(app.register_shortcut("cmd+q")));
    debug_log("[Security] writing phase locked — Cmd+Q will be refused");
    app.run_on_main([&app, main] { begin_lockdown_on_main(app, main); });
  }
  std::string mode = "soft";
  if (!vexo_aac_supported()) {
    debug_log("[CMD] begin_lockdown: AAC not supported on this system — soft mode");
  } else {
    auto joined = co_await app.runtime().run_blocking([] { return aac::begin_blocking(8s); });
    if (!joined.ok()) {
      debug_log("[CMD] begin_lockdown: AAC task error (" + joined.fault + ") — continuing in soft mode");
    } else if (!joined.value->ok()) {
      debug_log("[CMD] begin_lockdown: AAC begin failed (" + joined.value->error() + ") — continuing in soft mode");
    } else {
      debug_log("[CMD] begin_lockdown: AAC session active");
      mode = "aac";
    }
  }
  // A map-built object: keys in ascending order.
  nlohmann::json result = nlohmann::json::object();
  result["mode"] = mode;
  result["ok"] = ok;
  co_return result;
}

Task<void> end_lockdown(App& app) {
  debug_log("[CMD] end_lockdown called");
  release_writing_lock(app, "end_lockdown");
  // The focus session may still hold the marker: it stays until both let go.
  release_marker_after_lockdown(app, "end_lockdown");
  SKRIVEPROVE_OPEN.store(false);
  auto joined = co_await app.runtime().run_blocking([] { return aac::end_blocking(8s); });
  if (!joined.ok())
    debug_log("[CMD] end_lockdown: AAC teardown task error (" + joined.fault + ")");
  else if (!joined.value->ok())
    debug_log("[CMD] end_lockdown: AAC teardown UNCONFIRMED (" + joined.value->error() + ")");
  else
    debug_log("[CMD] end_lockdown: AAC teardown confirmed");
}

void release_writing_lock(App& app, const std::string& reason) {
  WRITING_LOCKED.store(false);
  windows::close_all_vendor_windows(app, focus_link(app), reason);
  debug_log("[SHORTCUT] unregister cmd+q (" + reason + ") -> " + debug_form(app.unregister_shortcut("cmd+q")));
  debug_log("[Security] writing phase unlocked (" + reason + ") — exit allowed");
}

void begin_lockdown_on_main(App& app, const std::string& label) {
  apply_macos_lockdown(app, label);
  (void)app.set_focus(label);
}

void apply_macos_lockdown(App& app, const std::string& label) {
  (void)app.set_simple_fullscreen(label, true);
  (void)app.set_always_on_top(label, true);
  if (!app.has_window(label)) return;
  (void)app.set_window_layer(label, platform::WindowLayer::Kiosk);
  (void)app.set_every_workspace(label, true);
  app.set_kiosk_presentation(true);
}

}  // namespace shell
