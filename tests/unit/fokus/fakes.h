// Fakes under the focus modules: a clock the test moves by hand, timers that fire
// as the test advances that clock, windows with positions, sizes, focus and
// monitors, and a marker that records what it was asked. They hold no logic of
// the modules they stand beneath.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fokus/host.h"
#include "fokus/session.h"

namespace fokus_test {

using namespace std::chrono_literals;
using fokus::Monitor;
using fokus::Point;
using fokus::Position;
using fokus::Size;
using fokus::Units;

}  // namespace fokus_test

namespace fokus {
// These let gtest print the values in failure messages. gtest finds PrintTo by argument-dependent
// lookup, so the overloads must sit in namespace fokus beside the types.
inline void PrintTo(const Position& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
inline void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }
inline void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
}  // namespace fokus

namespace fokus_test {

// advance moves the monotonic and wall clocks by the same amount, while local_hh_mm keeps
// returning hh_mm until a test sets it.
class FakeClock : public fokus::Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override { return mono; }
  std::chrono::system_clock::time_point wall_now() const override { return wall; }
  std::string local_hh_mm() const override { return hh_mm; }
  void advance(std::chrono::milliseconds d) {
    mono += d;
    wall += d;
  }

  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1'700'000'000'000)};
  std::string hh_mm = "09:41";
};

// Fires each callback when the test moves the clock past its time, in time order,
// with the clock standing at that time while it runs.
class FakeTimers : public fokus::Timers {
 public:
  explicit FakeTimers(FakeClock& clock) : clock_(clock) {}
  // Each entry is due at the current monotonic time plus delay; seq records insertion order to
  // break ties between equal due times. Nothing fires here, even with a zero delay, until advance
  // runs.
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    pending_.push_back({clock_.mono + delay, seq_++, std::move(fn)});
  }
  // Runs due entries one at a time: the earliest first, and the earliest added among equal due
  // times. An entry due exactly at the end time still fires. Each entry is moved out and erased
  // before it runs, so its callback may add timers, and any it adds that fall due by the end time
  // fire in the same advance. The clock finally stands at the end time even if nothing fired.
  void advance(std::chrono::milliseconds d) {
    const auto until = clock_.mono + d;
    for (;;) {
      auto next = std::min_element(pending_.begin(), pending_.end(), [](const Entry& a, const Entry& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      if (next == pending_.end() || next->due > until) break;
      Entry e = std::move(*next);
      pending_.erase(next);
      // The clock stands at the entry's due time while its callback runs.
      clock_.advance(std::chrono::duration_cast<std::chrono::milliseconds>(e.due - clock_.mono));
      e.fn();
    }
    clock_.advance(std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_.mono));
  }
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  FakeClock& clock_;
  std::vector<Entry> pending_;
  std::uint64_t seq_ = 0;
};

// An empty position or content models a window whose frame cannot be read; set_position and
// set_content_size fill them again.
struct FakeWindow {
  std::optional<Position> position = Position{0, 0};
  std::optional<Size> content = Size{800, 600};
  std::uint32_t title_bar = 0;  // outer height above the content
  bool content_unreadable = false;  // only the content size; the outer size still reads
  std::optional<double> scale = 1.0;
  bool focused = false;
  bool visible = true;
  bool focusable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool native = true;
  std::optional<Size> min_content, max_content;
};

inline FakeWindow window_at(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  FakeWindow fw;
  fw.position = Position{x, y};
  fw.content = Size{w, h};
  return fw;
}

struct Emitted {
  std::string target;  // a label, or "*" for every window
  std::string event;
  nlohmann::json payload;
};

// Window-changing calls land in calls as "what @label". Setters on a missing window fail and
// record nothing.
class FakeWindows : public fokus::WindowHost {
 public:
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, FakeWindow, std::less<>> windows;
  std::optional<std::vector<Monitor>> monitor_list = std::vector<Monitor>{{{0, 0}, {1920, 1080}}};
  std::optional<Monitor> primary = Monitor{{0, 0}, {1920, 1080}};
  std::optional<std::string> build_error, focusable_error;
  bool build_native = true;  // the built clock has a native handle
  std::vector<fokus::ClockWindowSpec> built;
  std::vector<std::string> calls;  // window-changing calls, in order
  std::vector<Emitted> emitted;
  // Runs after every window-changing call: a window manager reporting a move back.
  std::function<void(const std::string& label)> on_change;

  FakeWindow& add(const std::string& label, FakeWindow w = {}) { return windows[label] = w; }
  FakeWindow& at(const std::string& label) { return windows.at(label); }

  bool has_window(std::string_view label) const override { return windows.find(label) != windows.end(); }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows) out.push_back(label);
    return out;
  }
  bool is_focused(std::string_view label) const override {
    const auto* w = find(label);
    return w && w->focused;
  }
  std::optional<Position> outer_position(std::string_view label) const override {
    const auto* w = find(label);
    return w ? w->position : std::nullopt;
  }
  // Outer height is content height plus title_bar. With content unset, both sizes read as absent,
  // while content_unreadable hides only the content size.
  std::optional<Size> outer_size(std::string_view label) const override {
    const auto* w = find(label);
    if (!w || !w->content) return std::nullopt;
    return Size{w->content->width, w->content->height + w->title_bar};
  }
  std::optional<Size> content_size(std::string_view label) const override {
    const auto* w = find(label);
    return w && !w->content_unreadable ? w->content : std::nullopt;
  }
  std::optional<double> scale_factor(std::string_view label) const override {
    const auto* w = find(label);
    return w ? w->scale : std::nullopt;
  }

  // Logical points are scaled by the window's factor and rounded to the nearest pixel: 100.4 at
  // scale 1.5 lands on 151.
  common::Status set_position(std::string_view label, Point p, Units u) override {
    return change(label, "position " + num(p.x) + "," + num(p.y) + unit(u), [&](FakeWindow& w) {
      const double f = u == Units::Logical ? factor(w) : 1.0;
      w.position = Position{static_cast<std::int32_t>(std::lround(p.x * f)),
                            static_cast<std::int32_t>(std::lround(p.y * f))};
    });
  }
  // physical truncates a scaled logical size, so 101 points at scale 1.5 give 151 pixels, not 152.
  common::Status set_content_size(std::string_view label, Size s, Units u) override {
    return change(label, "size " + dims(s) + unit(u), [&](FakeWindow& w) { w.content = physical(w, s, u); });
  }
  common::Status set_min_content_size(std::string_view label, std::optional<Size> s, Units u) override {
    return change(label, "min " + (s ? dims(*s) + unit(u) : "none"),
                  [&](FakeWindow& w) { w.min_content = s ? std::optional(physical(w, *s, u)) : std::nullopt; });
  }
  common::Status set_max_content_size(std::string_view label, std::optional<Size> s, Units u) override {
    return change(label, "max " + (s ? dims(*s) + unit(u) : "none"),
                  [&](FakeWindow& w) { w.max_content = s ? std::optional(physical(w, *s, u)) : std::nullopt; });
  }
  common::Status set_maximizable(std::string_view label, bool on) override {
    return change(label, std::string("maximizable ") + (on ? "on" : "off"), [&](FakeWindow& w) { w.maximizable = on; });
  }
  // Without the window or a native handle, this records nothing and returns no answer. Otherwise
  // it records the change and returns minimize_keeps_focus, whatever the test set.
  std::optional<bool> set_minimizable(std::string_view label, bool on) override {
    auto* w = find(label);
    if (!w || !w->native) return std::nullopt;
    (void)change(label, std::string("minimizable ") + (on ? "on" : "off"),
                 [&](FakeWindow& fw) { fw.minimizable = on; });
    return minimize_keeps_focus;
  }
  common::Status set_focus(std::string_view label) override {
    return change(label, "focus", [&](FakeWindow& w) {
      for (auto& [l, other] : windows) other.focused = false;
      w.focused = true;
    });
  }
  // A set focusable_error fails the call before any lookup, so nothing is recorded even for an
  // existing window.
  common::Status set_focusable(std::string_view label, bool on) override {
    if (focusable_error) return common::err(*focusable_error);
    return change(label, std::string("focusable ") + (on ? "on" : "off"), [&](FakeWindow& w) { w.focusable = on; });
  }
  // Replaces any window already under spec.label and records "build @label". Unlike change, it
  // does not run on_change. The spec's coordinates and size are cast straight to pixel types.
  common::Status build_clock_window(const fokus::ClockWindowSpec& spec) override {
    if (build_error) return common::err(*build_error);
    built.push_back(spec);
    FakeWindow w;
    w.native = build_native;
    w.content = Size{static_cast<std::uint32_t>(spec.width), static_cast<std::uint32_t>(spec.height)};
    w.position = Position{static_cast<std::int32_t>(spec.position.x), static_cast<std::int32_t>(spec.position.y)};
    windows[spec.label] = w;
    calls.push_back("build @" + spec.label);
    return common::ok_status();
  }
  // Erases the window and records the call without running on_change; a missing window fails with
  // nothing recorded.
  common::Status close(std::string_view label) override {
    if (!find(label)) return common::err("no window");
    calls.push_back("close @" + std::string(label));
    windows.erase(windows.find(label));
    return common::ok_status();
  }
  common::Status show(std::string_view label) override {
    return change(label, "show", [](FakeWindow& w) { w.visible = true; });
  }
  common::Status hide(std::string_view label) override {
    return change(label, "hide", [](FakeWindow& w) { w.visible = false; });
  }
  // Records a raise only for an existing native window and changes no field, so a test sees it
  // only in calls.
  bool raise_above_shell_windows(std::string_view label) override {
    const auto* w = find(label);
    if (!w || !w->native) return false;
    calls.push_back("raise @" + std::string(label));
    return true;
  }
  void show_on_all_workspaces(std::string_view label) override { calls.push_back("sticky @" + std::string(label)); }
  std::optional<std::vector<Monitor>> monitors() const override { return monitor_list; }
  std::optional<Monitor> primary_monitor() const override { return primary; }
  // emit_to is kept only in emitted. emit_all also goes into calls as "emit <event>" with no label
  // suffix, so calls_on never returns it.
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    emitted.push_back({std::string(label), std::string(event), payload});
  }
  void emit_all(std::string_view event, const nlohmann::json& payload) override {
    emitted.push_back({"*", std::string(event), payload});
    calls.push_back("emit " + std::string(event));
  }

  bool minimize_keeps_focus = true;

  // Calls on one window, without its label.
  std::vector<std::string> calls_on(const std::string& label) const {
    std::vector<std::string> out;
    const std::string suffix = " @" + label;
    // The length test skips an entry that is only the suffix. The space before the @ keeps one
    // label from matching the end of a longer label.
    for (const auto& c : calls)
      if (c.size() > suffix.size() && c.compare(c.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(c.substr(0, c.size() - suffix.size()));
    return out;
  }

 private:
  const FakeWindow* find(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  FakeWindow* find(std::string_view label) {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  // An absent or non-positive scale counts as 1.0, so logical and physical units then agree.
  static double factor(const FakeWindow& w) { return w.scale && *w.scale > 0 ? *w.scale : 1.0; }
  static Size physical(const FakeWindow& w, Size s, Units u) {
    if (u == Units::Physical) return s;
    const double f = factor(w);
    return Size{static_cast<std::uint32_t>(s.width * f), static_cast<std::uint32_t>(s.height * f)};
  }
  // Whole numbers print without a fraction, so 100.0 gives "100"; others keep std::to_string's six
  // decimals, so 100.5 gives "100.500000".
  static std::string num(double v) {
    return std::floor(v) == v ? std::to_string(static_cast<long long>(v)) : std::to_string(v);
  }
  static std::string dims(Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }
  static std::string unit(Units u) { return u == Units::Logical ? " pt" : ""; }
  template <class F>
  common::Status change(std::string_view label, const std::string& what, F&& fn) {
    auto* w = find(label);
    if (!w) return common::err("no window");
    fn(*w);
    calls.push_back(what + " @" + std::string(label));
    if (on_change) on_change(std::string(label));
    return common::ok_status();
  }
};

class FakeMarker : public fokus::Marker {
 public:
  void set(std::string_view reason) override { record("set " + std::string(reason)); }
  void release(std::string_view reason) override { record("release " + std::string(reason)); }
  std::vector<std::string> calls;
  // Runs at each call: what the other holder would see just then.
  std::function<void(const std::string&)> on_call;

 private:
  // on_call runs before the call is stored, so at that moment calls does not yet hold it.
  void record(std::string call) {
    if (on_call) on_call(call);
    calls.push_back(std::move(call));
  }
};

// Log lines, captured in order.
struct LogLines {
  std::vector<std::string> lines;
  // The sink captures this, so the LogLines must outlive every copy of the returned Log and must
  // not be moved.
  fokus::Log sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::size_t count(const std::string& line) const {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

// A focus session over the fakes, with the departure counter it shares with the
// app-focus tracking.
struct SessionWorld {
  FakeClock clock;
  FakeTimers timers{clock};
  FakeWindows windows;
  FakeMarker marker;
  LogLines log;
  std::atomic<std::uint64_t> away{0};
  fokus::Deps deps{clock, timers, windows, log.sink()};
  fokus::Session session{deps, marker, away};
};

}  // namespace fokus_test
