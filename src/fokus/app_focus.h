// Whether the pupil is inside the application: focus changes of the shell's
// windows, losses confirmed only when they last, the focus-session counting
// paused and resumed, the clock hidden and shown, and departures counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "fokus/session.h"

namespace fokus::app_focus {

inline constexpr std::chrono::milliseconds kFirstCheck{250};
inline constexpr std::chrono::milliseconds kSecondCheck{500};
// A window that may hold focus going away opens this grace for the loss it causes.
inline constexpr std::uint64_t kTeardownGraceMs = 2500;
inline constexpr std::string_view kAppFocusEvent = "app-focus";

// One per process, beside the session whose counting it switches, alive as long
// as the timers that hold its pending checks.
class Tracker {
 public:
  Tracker(Deps deps, Session& session, std::atomic<std::uint64_t>& away_count);

  // One focus event of one shell window; the main thread. A gain applies at
  // once; a loss is checked 250 ms later and, with no window focused then,
  // again 500 ms after that. Any newer event cancels a pending check.
  void note_change(bool focused);
  // Applies a (possibly unchanged) state.
  void apply(bool focused);
  // True when a shell window other than the clock has focus; no debouncing.
  bool any_window_focused() const;

  // A popup or focused dictionary window is going away: the focus loss it
  // causes within 2500 ms is applied but not counted.
  void begin_teardown_grace();
  std::uint64_t teardown_until_ms() const { return teardown_until_ms_.load(); }
  bool last_applied() const { return last_applied_.load(); }

 private:
  void first_check(std::uint64_t generation);
  void second_check(std::uint64_t generation);

  Deps deps_;
  Session& session_;
  std::atomic<std::uint64_t>& away_count_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> teardown_until_ms_{0};
  std::atomic<bool> last_applied_{true};
};

}  // namespace fokus::app_focus
