// The focus session ("tindrase"): a goal in minutes, the focused time counted on
// the monotonic clock, the clock-face words, the state the clock window is fed
// every 250 ms, and the commands the student page drives it with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "fokus/host.h"
#include "fokus/labels.h"

namespace fokus {

inline constexpr std::string_view kClockUrl = "ostrelin://klokke";
inline constexpr std::string_view kClockStateEvent = "fokus-klokke";
inline constexpr std::chrono::milliseconds kPushInterval{250};
inline constexpr std::string_view kNoSession = "no session";

// The goal for the minutes asked: 1 and anything above 19 stand; 0 and 2 to 19 give 20.
std::uint32_t goal_minutes(std::uint32_t asked);

// "MM:SS" of a duration, both numbers rounded down, the minutes widening past 99.
std::string minutes_seconds(std::uint64_t ms);

// Ten minutes above the larger of the goal and the whole minutes written,
// held at the largest 32-bit goal rather than wrapping round to a tiny one.
std::uint32_t extended_goal(std::uint32_t goal, std::uint64_t elapsed_ms);

namespace session {

struct FokusSession {
  // Session time at which the running stretch began; none while counting is paused.
  std::optional<std::uint64_t> running_since_ms;
  std::uint64_t accumulated_ms = 0;  // stretches that have ended
  std::string started_label;         // local "%H:%M" of the start
  std::chrono::steady_clock::time_point started_at;
  std::uint32_t duration_minutes = 20;

  std::uint64_t session_time_ms(std::chrono::steady_clock::time_point now) const;
  std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point now) const;
};

}  // namespace session

struct Deps {
  Clock& clock;
  Timers& timers;
  WindowHost& windows;
  Log log = default_log();
};

// One per process, alive as long as the timers that hold its push loop. Lock
// order: the session's mutex, then the labels' mutex; never the other way round.
class Session {
 public:
  // `away_count` is the departure counter of the app-focus tracking, read into
  // every state and reset when a session starts or stops.
  Session(Deps deps, Marker& marker, std::atomic<std::uint64_t>& away_count);

  // The commands. Start answers the new session's state, with "draggable" when
  // the clock window exists and "native": false when it could not be built.
  nlohmann::json fokus_clock_start(std::uint32_t minutes, std::optional<ClockLabels> labels);
  void fokus_clock_stop();
  common::Result<nlohmann::json> fokus_clock_state();
  common::Result<nlohmann::json> fokus_clock_extend();
  void fokus_clock_move(double x, double y);
  void fokus_clock_panel_strip(double x, double y, double width, double height);

  // None while no session runs; other modules take a state as "a session runs".
  std::optional<nlohmann::json> current_state();
  nlohmann::json describe(const session::FokusSession& s);

  // Pauses or resumes the counting; the app-focus tracking calls it.
  void set_visible(bool counting);
  void set_labels(std::optional<ClockLabels> labels);

  // True from a start until the next stop: the session holds the test-in-progress
  // marker. The writing phase asks it before it lets go of the marker.
  bool holds_marker() const { return holds_marker_.load(); }

  // True while the push loop runs.
  bool pushing() const { return pushing_.load(); }

 private:
  void start_push_loop();
  void push_tick();

  Deps deps_;
  Marker& marker_;
  std::atomic<std::uint64_t>& away_count_;

  std::mutex session_mutex_;
  std::optional<session::FokusSession> session_;
  std::mutex labels_mutex_;
  std::optional<ClockLabels> labels_;
  std::atomic<bool> pushing_{false};
  std::atomic<bool> holds_marker_{false};
};

}  // namespace fokus
