/*
 * Pins the resource window over one monitor while its page asks for it, then restores the earlier
 * frame. did_receive saves the frame, picks the monitor holding the window's centre, and sets the
 * min and max content size to that monitor. hold reapplies this when the frame drifts, and leave
 * lifts the limits and restores the saved frame. State changes happen under the mutex, the window
 * calls outside it, with applying set meanwhile.
 */
#include "fokus/cover.h"

#include <cstdint>
#include <limits>

#include "common/text.h"
#include "fokus/clock_window.h"

namespace fokus::cover {

namespace {

const std::string kRessurs(kResourceLabel);

std::int32_t saturate(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Both values come from 32-bit fields and are compared in 64 bits, so neither difference
// overflows: 1919 against 1920 passes, 1918 does not.
bool within_one(std::int64_t a, std::int64_t b) { return a - b <= 1 && b - a <= 1; }

}  // namespace

std::optional<std::string> page_log_text(std::string_view body) {
  if (body.size() < 4 || body.substr(0, 4) != "log:") return std::nullopt;
  const auto chars = common::utf8_decode(common::utf8_lossy(body.substr(4)));
  std::string cut;
  // The cut counts decoded characters, not bytes, so no multi-byte character is split.
  for (std::size_t i = 0; i < chars.size() && i < kPageLogChars; ++i) common::utf8_append(cut, chars[i]);
  return common::escape_controls(cut);
}

Position centre(Position p, Size s) {
  // Integer halving: position 0 and width 1921 give 960.
  return {saturate(std::int64_t{p.x} + s.width / 2), saturate(std::int64_t{p.y} + s.height / 2)};
}

std::optional<Monitor> monitor_holding(Position pt, const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors) {
    // Right and bottom edges are exclusive, so a point on a shared edge belongs to the monitor
    // that starts there.
    const std::int64_t right = saturate(std::int64_t{m.position.x} + m.size.width);
    const std::int64_t bottom = saturate(std::int64_t{m.position.y} + m.size.height);
    if (m.position.x <= pt.x && pt.x < right && m.position.y <= pt.y && pt.y < bottom) return m;
  }
  return std::nullopt;
}

bool in_place(const Frame& f, const Monitor& t) {
  return within_one(f.position.x, t.position.x) && within_one(f.position.y, t.position.y) &&
         within_one(f.size.width, t.size.width) && within_one(f.size.height, t.size.height);
}

Cover::Cover(Deps deps) : deps_(std::move(deps)) {}

State Cover::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Cover::set_applying(bool on) {
  std::lock_guard lock(mutex_);
  state_.applying = on;
}

// The cover saves, compares and restores the outer position with the content
// size, the two things it sets: a title bar then never makes the restored window
// taller, nor a pinned window look out of place.
std::optional<Frame> Cover::read_frame() {
  const auto pos = deps_.windows.outer_position(kRessurs);
  const auto size = deps_.windows.content_size(kRessurs);
  if (!pos || !size) return std::nullopt;
  return Frame{*pos, *size};
}

std::optional<Monitor> Cover::monitor_frame() {
  const auto pos = deps_.windows.outer_position(kRessurs);
  const auto size = deps_.windows.outer_size(kRessurs);
  if (!pos || !size) return std::nullopt;
  const auto monitors = deps_.windows.monitors();
  if (!monitors) return std::nullopt;
  // A centre on no listed monitor, for example off-screen, takes the primary monitor.
  if (auto m = monitor_holding(centre(*pos, *size), *monitors)) return m;
  return deps_.windows.primary_monitor();
}

void Cover::allow_minimise(bool on) {
  const auto focus_kept = deps_.windows.set_minimizable(kRessurs, on);
  if (!focus_kept) return;
  deps_.log(std::string("[cover] minimise ") + (on ? "on" : "off") + " (focus kept: " +
            (*focus_kept ? "true" : "false") + ")");
}

void Cover::did_receive(std::string_view body) {
  if (const auto text = page_log_text(body)) {
    deps_.log("[cover page] " + *text);
    return;
  }
  if (body != "1") {
    leave();
    return;
  }
  if (!deps_.windows.has_window(kRessurs)) return;
  const auto monitor = monitor_frame();
  if (!monitor) return;
  {
    std::lock_guard lock(mutex_);
    // A second "1" while covered returns here, so the frame saved before covering is not
    // overwritten by the pinned one.
    if (state_.active) return;
    // Saved may be none when the size can't be read; leave then lifts the limits but moves
    // nothing.
    state_.saved = read_frame();
    state_.target = monitor;
    state_.active = true;
    state_.applying = true;
  }
  auto& w = deps_.windows;
  // With min and max content size both set to the monitor's size, the window can't be resized
  // while covered.
  const Point at{static_cast<double>(monitor->position.x), static_cast<double>(monitor->position.y)};
  (void)w.set_maximizable(kRessurs, false);
  allow_minimise(false);
  (void)w.set_min_content_size(kRessurs, monitor->size, Units::Physical);
  (void)w.set_max_content_size(kRessurs, monitor->size, Units::Physical);
  (void)w.set_position(kRessurs, at, Units::Physical);
  (void)w.set_content_size(kRessurs, monitor->size, Units::Physical);
  window::clock::keep_above(w);
  (void)w.set_focus(kRessurs);
  set_applying(false);
  deps_.log("[cover] on " + std::to_string(monitor->size.width) + "x" + std::to_string(monitor->size.height) +
            " @ " + std::to_string(monitor->position.x) + "," + std::to_string(monitor->position.y));
}

void Cover::hold() {
  std::optional<Monitor> target;
  {
    std::lock_guard lock(mutex_);
    // The target is copied out so that the window calls below run without the lock.
    if (!state_.active || state_.applying || !state_.target) return;
    target = state_.target;
  }
  if (!deps_.windows.has_window(kRessurs)) return;
  // A frame within a pixel is left alone; an unreadable frame is pinned again.
  if (const auto now = read_frame(); now && in_place(*now, *target)) return;

  set_applying(true);
  auto& w = deps_.windows;
  (void)w.set_min_content_size(kRessurs, target->size, Units::Physical);
  (void)w.set_max_content_size(kRessurs, target->size, Units::Physical);
  (void)w.set_position(kRessurs, Point{double(target->position.x), double(target->position.y)}, Units::Physical);
  (void)w.set_content_size(kRessurs, target->size, Units::Physical);
  window::clock::keep_above(w);
  set_applying(false);
}

void Cover::leave() {
  // With no window there is nothing to restore, so only the state is dropped.
  if (!deps_.windows.has_window(kRessurs)) {
    reset();
    return;
  }
  std::optional<Frame> saved;
  {
    std::lock_guard lock(mutex_);
    // Uncovering when not covered changes nothing, so repeated non-"1" messages are harmless.
    if (!state_.active) return;
    state_.active = false;
    state_.applying = true;
    state_.target.reset();
    saved = std::exchange(state_.saved, std::nullopt);
  }
  auto& w = deps_.windows;
  (void)w.set_max_content_size(kRessurs, std::nullopt, Units::Physical);
  (void)w.set_min_content_size(kRessurs, kMinimumSize, Units::Logical);
  (void)w.set_maximizable(kRessurs, true);
  allow_minimise(true);
  if (saved) {
    (void)w.set_position(kRessurs, Point{double(saved->position.x), double(saved->position.y)}, Units::Physical);
    (void)w.set_content_size(kRessurs, saved->size, Units::Physical);
    window::clock::keep_above(w);
  }
  (void)w.set_focus(kRessurs);
  set_applying(false);
  deps_.log("[cover] off");
}

void Cover::reset() {
  std::lock_guard lock(mutex_);
  state_ = State{};
}

}  // namespace fokus::cover
