/*
 * Runs one focus session at a time and feeds its state to the clock window. Start builds a
 * FokusSession, stores it under session_mutex_, opens the window and starts a push loop. Every
 * kPushInterval the loop sends current_state, and it ends itself once no session is left. Focused
 * time is counted in stretches on the monotonic clock: running_since_ms marks when an open stretch
 * began, set_visible folds a closed stretch into accumulated_ms, and elapsed_ms adds any open
 * stretch. Labels sit under their own mutex, which describe takes after the session lock whenever
 * its caller holds that lock.
 */
#include "fokus/session.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "fokus/clock_window.h"

namespace fokus {

using nlohmann::json;

// Worked cases: 5 gives 20, 1 stays 1, 45 stays 45, and 0 gives 20.
std::uint32_t goal_minutes(std::uint32_t asked) { return asked == 1 || asked > 19 ? asked : 20; }

// Minutes are ms/60000 and seconds are ms/1000 mod 60, both truncated. For example, 125,999 ms
// gives "02:05" and 6,000,000 ms gives "100:00". The buffer fits the widest 64-bit minute count.
std::string minutes_seconds(std::uint64_t ms) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(ms / 60000),
                static_cast<unsigned long long>(ms / 1000 % 60));
  return buf;
}

// Whole minutes are truncated before the comparison. For example, goal 20 with 35 min 30 s elapsed
// gives base 35 and a new goal of 45. The sum is done in 64 bits and then clamped, so it does not
// wrap.
std::uint32_t extended_goal(std::uint32_t goal, std::uint64_t elapsed_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t base = std::max<std::uint64_t>(goal, elapsed_ms / 60000);
  return static_cast<std::uint32_t>(std::min(kMax, base + 10));
}

namespace session {

std::uint64_t FokusSession::session_time_ms(std::chrono::steady_clock::time_point now) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at).count();
  // A now earlier than started_at counts as session time 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t FokusSession::elapsed_ms(std::chrono::steady_clock::time_point now) const {
  // While paused, only the closed stretches count. If now reads before the stretch start, the open
  // stretch adds 0 rather than wrapping.
  if (!running_since_ms) return accumulated_ms;
  const std::uint64_t t = session_time_ms(now);
  return accumulated_ms + (t > *running_since_ms ? t - *running_since_ms : 0);
}

}  // namespace session

// Marker and away_count are kept by reference and must outlive the Session.
Session::Session(Deps deps, Marker& marker, std::atomic<std::uint64_t>& away_count)
    : deps_(std::move(deps)), marker_(marker), away_count_(away_count) {}

// Remaining is held at 0, and expired turns true once elapsed reaches the goal. For example, a
// 20-minute goal is 1,200,000 ms, so an elapsed time of 1,250,000 ms gives remainingMs 0 and
// expired true. The labels lock is taken last, which keeps the session-then-labels order when the
// caller holds the session lock.
json Session::describe(const session::FokusSession& s) {
  const std::uint64_t e = s.elapsed_ms(deps_.clock.monotonic_now());
  const std::uint64_t g = static_cast<std::uint64_t>(s.duration_minutes) * 60000;
  const std::uint64_t remaining = e >= g ? 0 : g - e;
  // The map orders keys by their bytes, as the page and the tests expect.
  json out = json::object();
  out["elapsedMs"] = e;
  out["remainingMs"] = remaining;
  out["expired"] = e >= g;
  out["durationMinutes"] = s.duration_minutes;
  out["startedLabel"] = s.started_label;
  out["remainingText"] = minutes_seconds(remaining);
  out["elapsedText"] = minutes_seconds(e);
  out["native"] = true;
  out["awayCount"] = away_count_.load();
  std::lock_guard lock(labels_mutex_);
  if (labels_) out["labels"] = labels_->to_json();
  return out;
}

void Session::set_labels(std::optional<ClockLabels> labels) {
  std::lock_guard lock(labels_mutex_);
  labels_ = std::move(labels);
}

json Session::fokus_clock_start(std::uint32_t minutes, std::optional<ClockLabels> labels) {
  // Said before the marker is written, so that the writing phase ending just
  // now never removes the marker this session is writing.
  holds_marker_.store(true);
  marker_.set("fokus_clock_start");
  // Labels that fail cleaning are stored as none, so the session still starts, just without words.
  set_labels(labels ? ClockLabels::cleaned(*labels) : std::nullopt);

  session::FokusSession s;
  s.duration_minutes = goal_minutes(minutes);
  s.started_label = deps_.clock.local_hh_mm();
  away_count_.store(0);
  // Counting runs from the start, whatever the focus is just now.
  s.running_since_ms = 0;
  s.started_at = deps_.clock.monotonic_now();

  // Described before the session lock is taken: start never nests the two locks.
  json answer = describe(s);
  {
    std::lock_guard lock(session_mutex_);
    // Any session that is already running is replaced, along with its counted time.
    session_ = std::move(s);
  }

  const bool created = window::clock::create(deps_.windows, deps_.log, kClockUrl);
  deps_.log(std::string("[fokus] native clock window created=") + (created ? "true" : "false"));
  // The window's outcome changes only the answer; the session runs either way.
  if (created)
    answer["draggable"] = true;
  else
    answer["native"] = false;

  start_push_loop();
  return answer;
}

void Session::fokus_clock_stop() {
  {
    std::lock_guard lock(session_mutex_);
    session_.reset();
  }
  set_labels(std::nullopt);
  away_count_.store(0);
  window::clock::destroy(deps_.windows);
  // holds_marker_ turns false before the marker is released, matching start, where it turns true
  // before the marker is set.
  holds_marker_.store(false);
  marker_.release("fokus_clock_stop");
}

std::optional<json> Session::current_state() {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::nullopt;
  return describe(*session_);
}

common::Result<json> Session::fokus_clock_state() {
  auto state = current_state();
  if (!state) return common::err(std::string(kNoSession));
  return std::move(*state);
}

common::Result<json> Session::fokus_clock_extend() {
  // The goal is extended from the elapsed time read under the same lock, so a concurrent pause
  // cannot change it mid-way. The state is then described while the lock is still held.
  std::lock_guard lock(session_mutex_);
  if (!session_) return common::err(std::string(kNoSession));
  session_->duration_minutes =
      extended_goal(session_->duration_minutes, session_->elapsed_ms(deps_.clock.monotonic_now()));
  return describe(*session_);
}

void Session::fokus_clock_move(double x, double y) { window::clock::move_to(deps_.windows, x, y); }

void Session::fokus_clock_panel_strip(double x, double y, double width, double height) {
  window::clock::apply_strip(deps_.windows, {x, y, width, height});
}

// Without a session this does nothing. A resume while already counting keeps the stretch that is
// open, and a pause while paused changes nothing.
void Session::set_visible(bool counting) {
  std::lock_guard lock(session_mutex_);
  if (!session_) return;
  const std::uint64_t t = session_->session_time_ms(deps_.clock.monotonic_now());
  if (counting) {
    if (!session_->running_since_ms) session_->running_since_ms = t;
    return;
  }
  if (session_->running_since_ms) {
    session_->accumulated_ms += t > *session_->running_since_ms ? t - *session_->running_since_ms : 0;
    session_->running_since_ms.reset();
  }
}

void Session::start_push_loop() {
  // One loop at a time; a loop already running serves the new session.
  if (pushing_.exchange(true)) return;
  deps_.timers.after(kPushInterval, [this] { push_tick(); });
}

// The callbacks capture this, so the Session must outlive the timers that hold them. When there is
// no state, pushing_ is cleared and no further tick is scheduled.
void Session::push_tick() {
  auto state = current_state();
  if (!state) {
    pushing_.store(false);
    return;
  }
  deps_.windows.emit_to(kClockLabel, kClockStateEvent, *state);
  deps_.timers.after(kPushInterval, [this] { push_tick(); });
}

}  // namespace fokus
