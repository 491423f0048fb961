// What the secondary windows tell the focus session and ask of it: focus
// changes, the grace after a window that held focus goes away, whether a shell
// window has focus, whether a focus session runs, and the resource window's
// cover. The focus session plugs its own answers in once at start-up; until it
// does, the windows work without one (no session runs, nothing is counted).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/app.h"

namespace windows {

struct FocusLink {
  // fokus::app_focus::note_change: a shell window's focus changed.
  std::function<void(platform::App&, bool focused)> note_change;
  // fokus::app_focus::any_window_focused. Unset: any shell window but the clock has focus.
  std::function<bool(platform::App&)> any_window_focused;
  // fokus::app_focus's grace after a window that held focus went away, and its
  // end in Unix milliseconds. Unset: TEARDOWN_UNTIL_MS below.
  std::function<void()> begin_teardown_grace;
  std::function<std::uint64_t()> teardown_until_ms;
  // Whether a focus session runs. Unset: none.
  std::function<bool()> fokus_running;
  // The resource window's cover (fokus::cover): leave on reuse, install after
  // the build, hold on moves and sizes, reset when the window is gone.
  std::function<void(platform::App&)> cover_leave, cover_install, cover_hold, cover_reset;
};

// Set once by setup on the main thread, before any window that reads it exists.
void set_focus_link(FocusLink link);
const FocusLink& focus_link();

// Wall-clock milliseconds until which focus losses belong to a closing window:
// a popup destroyed or a focused dictionary window hidden. Plain atomic stores
// and loads; read by the focus tracking on other threads.
extern std::atomic<std::uint64_t> TEARDOWN_UNTIL_MS;
inline constexpr std::uint64_t kTeardownGraceMs = 2500;
// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix_ms();
// TEARDOWN_UNTIL_MS = now + 2500 (or the link's own grace).
void begin_teardown_grace();
std::uint64_t teardown_until_ms();

// The link's answers with their defaults.
void note_focus_change(platform::App& app, bool focused);
bool any_window_focused(platform::App& app);
bool fokus_running();

}  // namespace windows
