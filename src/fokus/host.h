// What the focus-session modules need from the world around them: a clock, one-shot
// timers, the shell's windows and the test-in-progress marker, as small interfaces
// that the shell implements over the desktop layer and the unit tests fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace fokus {

// Window labels the modules look windows up by.
inline constexpr std::string_view kClockLabel = "fokusklokke";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kResourceLabel = "Ressurs";

// One log line; the shell passes debug_log.
using Log = std::function<void(std::string_view)>;
Log default_log();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // The wall-clock time now as local "%H:%M".
  virtual std::string local_hh_mm() const = 0;
};

// The system's clocks and time zone.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  std::string local_hh_mm() const override;
};

// Whole milliseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs `fn` once, no sooner than `delay` from now, on the thread that runs the
  // IPC commands and window events (the main thread). The push loop and the
  // focus-loss checks rely on that: they never run beside a command.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

enum class Units { Physical, Logical };

struct Position {
  std::int32_t x = 0, y = 0;
  bool operator==(const Position&) const = default;
};
struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// A monitor's whole area in physical pixels.
struct Monitor {
  Position position;
  Size size;
  bool operator==(const Monitor&) const = default;
};

// The clock window as built. Beyond these values it is undecorated, not resizable,
// always on top, shown at once, never focusable and not focused when built (nor is
// its web view), so that touching it never takes focus from the main window.
struct ClockWindowSpec {
  std::string label;
  std::string url;
  Point position;      // logical, top-left corner in screen coordinates
  double width = 0;    // logical content size; the window has no frame
  double height = 0;
};

// The shell's windows, found by label. Every call comes on the main thread.
// Reads answer none when the window is missing or the value cannot be read.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // A failed query answers false.
  virtual bool is_focused(std::string_view label) const = 0;

  virtual std::optional<Position> outer_position(std::string_view label) const = 0;
  virtual std::optional<Size> outer_size(std::string_view label) const = 0;
  // The size of the window's content, without any frame or title bar.
  virtual std::optional<Size> content_size(std::string_view label) const = 0;
  virtual std::optional<double> scale_factor(std::string_view label) const = 0;

  // Positions of the outer top-left corner.
  virtual common::Status set_position(std::string_view label, Point p, Units units) = 0;
  virtual common::Status set_content_size(std::string_view label, Size size, Units units) = 0;
  // Limits of the content size; none lifts the limit.
  virtual common::Status set_min_content_size(std::string_view label, std::optional<Size> size,
                                              Units units) = 0;
  virtual common::Status set_max_content_size(std::string_view label, std::optional<Size> size,
                                              Units units) = 0;
  virtual common::Status set_maximizable(std::string_view label, bool on) = 0;
  // Switches the minimise button; answers whether the keyboard focus stayed
  // where it was, none when the window has no native handle.
  virtual std::optional<bool> set_minimizable(std::string_view label, bool on) = 0;
  virtual common::Status set_focus(std::string_view label) = 0;
  virtual common::Status set_focusable(std::string_view label, bool on) = 0;

  virtual common::Status build_clock_window(const ClockWindowSpec& spec) = 0;
  virtual common::Status close(std::string_view label) = 0;
  virtual common::Status show(std::string_view label) = 0;
  virtual common::Status hide(std::string_view label) = 0;

  // Stacks the window above every other window of the shell, the always-on-top
  // ones included; false when the window has no native handle.
  virtual bool raise_above_shell_windows(std::string_view label) = 0;
  // Shows the window on every workspace and beside full-screen windows.
  virtual void show_on_all_workspaces(std::string_view label) = 0;

  // None when the monitor list cannot be read.
  virtual std::optional<std::vector<Monitor>> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;

  // Events to pages; failures (a missing window) are dropped.
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_all(std::string_view event, const nlohmann::json& payload) = 0;
};

// The test-in-progress marker as the focus session holds it.
class Marker {
 public:
  virtual ~Marker() = default;
  virtual void set(std::string_view reason) = 0;
  // Lets go: the marker (and the guarded-launch flag) go only when nothing else holds them.
  virtual void release(std::string_view reason) = 0;
};

}  // namespace fokus
