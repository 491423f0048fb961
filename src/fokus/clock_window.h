// The focus-session clock window "fokusklokke": where it is first placed inside
// the main window's frame, how it is kept inside that frame and below a strip
// the page reserves, and how it stays above the shell's other windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fokus/host.h"

namespace fokus::window {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

inline constexpr double kClockWidth = 176;
inline constexpr double kClockHeight = 133;
inline constexpr double kHostMargin = 16;
// Host taken when the main window is missing or its frame cannot be read.
inline constexpr Rect kFallbackHost{0, 0, 1440, 900};

// Keeps (x, y) of a w x h window 16 points inside the host on every side; on a
// host too small for both margins the right (bottom) bound wins, and on one
// narrower than the window plus one margin the window sits at the left (top) edge.
Point clamp_to_host(const Rect& host, double x, double y, double w, double h);

// The clock's first place: the host's bottom-right corner, inside the margin.
Point first_position(const Rect& host);

// Physical pixels to logical points: a factor that is unreadable or not a
// positive finite number counts as 1.
double usable_factor(std::optional<double> factor);

// True when the clock at (cx, cy) overlaps the strip; rectangles that only touch do not.
bool overlaps_strip(Point clock, const Rect& strip);

// Log forms: a tuple member always with a decimal part ("1440.0"), a plain
// number in its shortest form ("1248", "1188.5").
std::string tuple_number(double v);
std::string plain_number(double v);

namespace clock {

// The window's outer frame in logical points; none when its position or size cannot be read.
std::optional<Rect> host_logical(const WindowHost& windows, std::string_view label);

// Builds the clock window showing `url` unless it exists; true when it exists afterwards.
bool create(WindowHost& windows, const Log& log, std::string_view url);
void destroy(WindowHost& windows);
// Pulls the clock back inside the main window's frame (main window moved or resized).
void follow_host(WindowHost& windows);
// Places the clock at the main window's top-left corner plus (x, y), clamped.
void move_to(WindowHost& windows, double x, double y);
// Moves the clock below the strip when it overlaps it; not clamped.
void apply_strip(WindowHost& windows, const Rect& strip);
// Puts the clock above the other windows again.
void keep_above(WindowHost& windows);

}  // namespace clock
}  // namespace fokus::window
