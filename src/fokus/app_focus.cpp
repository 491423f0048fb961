/*
 * Debounces the shell windows' focus events into one app-focus state. Each event bumps a
 * generation, and the delayed checks carry the generation they were scheduled for, so any later
 * event makes them return early. Only a real change reaches the session, the clock window and the
 * pages, and a loss outside the teardown grace adds one departure.
 */
#include "fokus/app_focus.h"

namespace fokus::app_focus {

Tracker::Tracker(Deps deps, Session& session, std::atomic<std::uint64_t>& away_count)
    : deps_(std::move(deps)), session_(session), away_count_(away_count) {}

void Tracker::note_change(bool focused) {
  // g is the value after the increment: with generation_ at 6, g is 7, and a check still pending
  // with 6 stops at its first comparison.
  const std::uint64_t g = generation_.fetch_add(1) + 1;
  if (focused) {
    apply(true);
    return;
  }
  deps_.timers.after(kFirstCheck, [this, g] { first_check(g); });
}

void Tracker::first_check(std::uint64_t g) {
  if (generation_.load() != g) return;
  const bool focused = any_window_focused();
  if (generation_.load() != g) return;
  if (focused) {
    apply(true);
    return;
  }
  deps_.timers.after(kSecondCheck, [this, g] { second_check(g); });
}

void Tracker::second_check(std::uint64_t g) {
  if (generation_.load() != g) return;
  apply(any_window_focused());
}

void Tracker::apply(bool focused) {
  if (focused) {
    // exchange returns the old state, so a second gain or loss in a row returns here without
    // touching the session, the clock or the count.
    if (last_applied_.exchange(true)) return;
  } else if (unix_ms(deps_.clock.wall_now()) < teardown_until_ms_.load()) {
    deps_.log("[app-focus] loss inside teardown grace — state applied, not counted");
    if (!last_applied_.exchange(false)) return;
  } else {
    if (!last_applied_.exchange(false)) return;
    away_count_.fetch_add(1);
  }

  session_.set_visible(focused);
  const std::string clock(kClockLabel);
  if (deps_.windows.has_window(clock)) (void)(focused ? deps_.windows.show(clock) : deps_.windows.hide(clock));
  deps_.windows.emit_all(kAppFocusEvent, focused);
  deps_.log(std::string("[app-focus] now focused=") + (focused ? "true" : "false"));
}

bool Tracker::any_window_focused() const {
  for (const auto& label : deps_.windows.window_labels()) {
    if (label == kClockLabel) continue;
    if (deps_.windows.is_focused(label)) return true;
  }
  return false;
}

void Tracker::begin_teardown_grace() {
  teardown_until_ms_.store(unix_ms(deps_.clock.wall_now()) + kTeardownGraceMs);
  deps_.log("[app-focus] a window going away: focus losses for 2500 ms are not counted");
}

}  // namespace fokus::app_focus
