#include "windows/focus_link.h"

#include <chrono>

#include "windows/kinds.h"

namespace windows {
namespace {
FocusLink g_link;  // written once before the windows exist, read-only afterwards
}  // namespace

std::atomic<std::uint64_t> TEARDOWN_UNTIL_MS{0};

void set_focus_link(FocusLink link) { g_link = std::move(link); }
const FocusLink& focus_link() { return g_link; }

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void begin_teardown_grace() {
  if (g_link.begin_teardown_grace) return g_link.begin_teardown_grace();
  TEARDOWN_UNTIL_MS.store(now_unix_ms() + kTeardownGraceMs);
}

std::uint64_t teardown_until_ms() {
  return g_link.teardown_until_ms ? g_link.teardown_until_ms() : TEARDOWN_UNTIL_MS.load();
}

void note_focus_change(platform::App& app, bool focused) {
  if (g_link.note_change) g_link.note_change(app, focused);
}

bool any_window_focused(platform::App& app) {
  if (g_link.any_window_focused) return g_link.any_window_focused(app);
  for (const auto& label : app.window_labels())
    if (label != kClock && app.is_focused(label)) return true;
  return false;
}

bool fokus_running() { return g_link.fokus_running && g_link.fokus_running(); }

}  // namespace windows
