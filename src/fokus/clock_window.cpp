/*
 * Places the clock window and keeps it relative to the main window, in logical points: frames read
 * in physical pixels are divided by the window's scale factor. The first position comes from the
 * main window's frame or the fallback host, and later moves are clamped to that frame. create
 * builds the window only once, refuses a URL without a scheme, and the other clock functions do
 * nothing when a window they need is missing.
 */
#include "fokus/clock_window.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace fokus::window {

namespace {

const std::string kClock(kClockLabel);
const std::string kMain(kMainLabel);

double clamp_axis(double v, double host_start, double host_len, double len) {
  // hi is the last start that still leaves the margin on the far side, floored at the host's
  // start; lo is capped at hi, so std::clamp never gets lo above hi. A 1440-wide host and a
  // 176-wide clock give 16..1248, a 200-wide host gives 8..8, and a 100-wide host gives 0..0.
  const double hi = std::max(host_start + host_len - len - kHostMargin, host_start);
  const double lo = std::min(host_start + kHostMargin, hi);
  return std::clamp(v, lo, hi);
}

// The clock's current top-left corner in logical points.
std::optional<Point> clock_position(const WindowHost& windows) {
  const auto pos = windows.outer_position(kClock);
  if (!pos) return std::nullopt;
  // The position is read in physical pixels: with factor 2, (2496, 1800) becomes (1248, 900).
  const double f = usable_factor(windows.scale_factor(kClock));
  return Point{pos->x / f, pos->y / f};
}

// A URL needs a scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
std::optional<std::string> url_error(std::string_view url) {
  const auto colon = url.find(':');
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The scheme must be non-empty and start with a letter, so ":x" and "1a:b" fail. The loop
  // rejects any other character before the first colon, and "/clock.html" fails because it has no
  // colon.
  bool scheme = colon != std::string_view::npos && colon > 0 && alpha(url[0]);
  for (std::size_t i = 1; scheme && i < colon; ++i) {
    const char c = url[i];
    scheme = alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  }
  if (!scheme) return std::string("relative URL without a base");
  return std::nullopt;
}

}  // namespace

Point clamp_to_host(const Rect& host, double x, double y, double w, double h) {
  return {clamp_axis(x, host.x, host.width, w), clamp_axis(y, host.y, host.height, h)};
}

Point first_position(const Rect& host) {
  // Host (0, 0, 1440, 900) gives (1248, 751); the max keeps a tiny host's clock at its top-left
  // corner.
  return {std::max(host.x + host.width - kClockWidth - kHostMargin, host.x),
          std::max(host.y + host.height - kClockHeight - kHostMargin, host.y)};
}

double usable_factor(std::optional<double> factor) {
  return factor && std::isfinite(*factor) && *factor > 0 ? *factor : 1.0;
}

bool overlaps_strip(Point c, const Rect& s) {
  return c.x + kClockWidth > s.x && c.y < s.y + s.height && c.x < s.x + s.width && c.y + kClockHeight > s.y;
}

std::string plain_number(double v) {
  char buf[64];
  // Fixed format with no precision writes the shortest digits that round-trip, with no exponent;
  // to_chars adds no terminator, so the string ends at r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string tuple_number(double v) {
  std::string s = plain_number(v);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

namespace clock {

std::optional<Rect> host_logical(const WindowHost& windows, std::string_view label) {
  const auto pos = windows.outer_position(label);
  const auto size = windows.outer_size(label);
  if (!pos || !size) return std::nullopt;
  const double f = usable_factor(windows.scale_factor(label));
  return Rect{pos->x / f, pos->y / f, size->width / f, size->height / f};
}

bool create(WindowHost& windows, const Log& log, std::string_view url) {
  if (windows.has_window(kClock)) return true;

  std::optional<Rect> main_frame;
  if (windows.has_window(kMain)) main_frame = host_logical(windows, kMain);
  const Rect host = main_frame.value_or(kFallbackHost);
  const Point pos = first_position(host);
  log("[fokus] clock window: host=(" + tuple_number(host.x) + ", " + tuple_number(host.y) + ", " +
      tuple_number(host.width) + ", " + tuple_number(host.height) + ") pos=(" + plain_number(pos.x) + "," +
      plain_number(pos.y) + ") size=(" + tuple_number(kClockWidth) + ", " + tuple_number(kClockHeight) +
      ") url=" + std::string(url));

  // The URL is checked only after the placement is logged, so the log also shows where a refused
  // clock would have gone.
  if (const auto e = url_error(url)) {
    log("[fokus] clock: url does not parse (" + *e + ")");
    return false;
  }
  log("[fokus] clock: calling build() at " + std::string(url));
  if (const auto built = windows.build_clock_window({kClock, std::string(url), pos, kClockWidth, kClockHeight});
      !built) {
    log("[fokus] clock build() FAILED: " + built.error());
    return false;
  }
  // Never focusable, said again on the built window: a clock that could take
  // focus would count every touch as the pupil leaving.
  if (const auto unfocusable = windows.set_focusable(kClock, false); !unfocusable) {
    // The built window is closed again, so a false result leaves no clock behind.
    log("[fokus] clock set_focusable(false) failed: " + unfocusable.error());
    (void)windows.close(kClock);
    return false;
  }
  // Only a window that could be raised, and so has a native handle, is also shown on all
  // workspaces.
  if (windows.raise_above_shell_windows(kClock)) windows.show_on_all_workspaces(kClock);
  log("[fokus] native clock window built and shown");
  return true;
}

void destroy(WindowHost& windows) {
  if (windows.has_window(kClock)) (void)windows.close(kClock);
}

void follow_host(WindowHost& windows) {
  if (!windows.has_window(kClock) || !windows.has_window(kMain)) return;
  const auto host = host_logical(windows, kMain);
  const auto at = clock_position(windows);
  if (!host || !at) return;
  // Set even when the clamp leaves it in place.
  (void)windows.set_position(kClock, clamp_to_host(*host, at->x, at->y, kClockWidth, kClockHeight), Units::Logical);
}

void move_to(WindowHost& windows, double x, double y) {
  if (!windows.has_window(kClock) || !windows.has_window(kMain)) return;
  const auto host = host_logical(windows, kMain);
  if (!host) return;
  (void)windows.set_position(kClock, clamp_to_host(*host, host->x + x, host->y + y, kClockWidth, kClockHeight),
                             Units::Logical);
}

void apply_strip(WindowHost& windows, const Rect& strip) {
  if (!windows.has_window(kClock)) return;
  const auto at = clock_position(windows);
  if (!at) return;
  // Only y changes: a strip at y 0 with height 40 puts an overlapping clock at y 40, and x stays
  // as it was.
  const double y = overlaps_strip(*at, strip) ? strip.y + strip.height : at->y;
  (void)windows.set_position(kClock, Point{at->x, y}, Units::Logical);
}

void keep_above(WindowHost& windows) {
  if (windows.has_window(kClock)) (void)windows.raise_above_shell_windows(kClock);
}

}  // namespace clock
}  // namespace fokus::window
