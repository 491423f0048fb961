/*
 * Adapts the platform App to the interfaces the focus modules expect and exposes the focus session
 * to the rest of the shell. FocusModules builds a clock, timers, window host, marker and the
 * session, then a link that the secondary windows use. The free functions reach that single
 * instance through shell_state. Window events from the desktop layer enter through
 * fokus_window_event, which passes focus changes, moves and closings on to the session.
 * install_cover wires the resource window's script messages into the session's cover.
 */
#include "shell/fokus_shell.h"

#include <cmath>
#include <map>
#include <memory>

#include "common/debug_log.h"
#include "fokus/clock_window.h"
#include "guard/guard.h"
#include "shell/setup.h"
#include "shell/state.h"
#include "windows/kinds.h"

namespace shell {

using platform::App;

namespace {

// One-shot timers of the main loop itself, whose callbacks run on the main thread
// as the focus modules require; the clock's pushes wake no other thread.
class AppTimers final : public fokus::Timers {
 public:
  explicit AppTimers(App& app) : app_(app) {}
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    app_.run_on_main_after(delay, std::move(fn));
  }

 private:
  App& app_;
};

// The shell's windows through the desktop layer. Logical points become physical
// pixels by the window's own scale factor.
class AppWindows final : public fokus::WindowHost {
 public:
  explicit AppWindows(App& app) : app_(app) {}

  bool has_window(std::string_view label) const override { return app_.has_window(std::string(label)); }
  std::vector<std::string> window_labels() const override { return app_.window_labels(); }
  bool is_focused(std::string_view label) const override { return app_.is_focused(std::string(label)); }

  std::optional<fokus::Position> outer_position(std::string_view label) const override {
    // The coordinates pass through unchanged, with no scale conversion.
    const auto p = app_.outer_position(std::string(label));
    if (!p) return std::nullopt;
    return fokus::Position{p->first, p->second};
  }
  std::optional<fokus::Size> outer_size(std::string_view label) const override {
    // size_of turns a negative dimension from the desktop layer into no size, rather than letting
    // it wrap to a huge unsigned value.
    return size_of(app_.outer_size(std::string(label)));
  }
  std::optional<fokus::Size> content_size(std::string_view label) const override {
    return size_of(app_.content_size(std::string(label)));
  }
  std::optional<double> scale_factor(std::string_view label) const override {
    // The window's existence is checked first, so a missing window gives no factor at all.
    if (!app_.has_window(std::string(label))) return std::nullopt;
    return app_.scale_factor(std::string(label));
  }

  common::Status set_position(std::string_view label, fokus::Point p, fokus::Units units) override {
    // For example, a logical point (100.4, 50) at factor 2 becomes (200.8, 100) and rounds to
    // (201, 100) physical pixels.
    const double f = factor(label, units);
    return app_.set_position(std::string(label), static_cast<int>(std::lround(p.x * f)),
                             static_cast<int>(std::lround(p.y * f)));
  }
  common::Status set_content_size(std::string_view label, fokus::Size size, fokus::Units units) override {
    const auto s = physical(label, size, units);
    return app_.set_content_size(std::string(label), s.first, s.second);
  }
  common::Status set_min_content_size(std::string_view label, std::optional<fokus::Size> size,
                                      fokus::Units units) override {
    // operator[] creates an entry the first time a label is used. Setting the minimum keeps the
    // stored maximum, because set_size_limits always replaces both limits together.
    auto& l = limits_[std::string(label)];
    l.first = size ? std::optional(physical(label, *size, units)) : std::nullopt;
    return app_.set_size_limits(std::string(label), l.first, l.second);
  }
  common::Status set_max_content_size(std::string_view label, std::optional<fokus::Size> size,
                                      fokus::Units units) override {
    auto& l = limits_[std::string(label)];
    l.second = size ? std::optional(physical(label, *size, units)) : std::nullopt;
    return app_.set_size_limits(std::string(label), l.first, l.second);
  }
  common::Status set_maximizable(std::string_view label, bool on) override {
    return app_.set_maximizable(std::string(label), on);
  }
  // Switching the window manager's functions leaves the keyboard focus where it is.
  std::optional<bool> set_minimizable(std::string_view label, bool on) override {
    // Any failure collapses to no answer, and success always reports true.
    if (!app_.set_minimizable(std::string(label), on).ok()) return std::nullopt;
    return true;
  }
  common::Status set_focus(std::string_view label) override { return app_.set_focus(std::string(label)); }
  common::Status set_focusable(std::string_view label, bool on) override {
    return app_.set_focusable(std::string(label), on);
  }

  // Builds the clock as a fixed-size, undecorated, always-on-top window that cannot take focus,
  // stacked with the main window. Its position is rounded to the nearest pixel, and its size is
  // cast to int.
  common::Status build_clock_window(const fokus::ClockWindowSpec& c) override {
    platform::WindowSpec spec;
    spec.label = c.label;
    spec.title = c.label;
    spec.url = c.url;
    spec.inner_size = {{static_cast<int>(c.width), static_cast<int>(c.height)}};
    spec.position = {{static_cast<int>(std::lround(c.position.x)), static_cast<int>(std::lround(c.position.y))}};
    spec.resizable = false;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.visible = true;
    spec.focusable = false;
    spec.focused = false;
    spec.stacked_with = std::string(fokus::kMainLabel);
    // Each page load in the clock window runs the test probe with the load's kind.
    spec.on_page_load = [](App& a, const std::string& label, const std::string&, platform::PageLoad kind) {
      run_test_probe(a, label, kind);
    };
    return app_.create_window(std::move(spec));
  }
  common::Status close(std::string_view label) override {
    // The stored limits are dropped, so a later window with the same label starts without stale
    // minimum or maximum sizes.
    limits_.erase(std::string(label));
    return app_.close(std::string(label));
  }
  common::Status show(std::string_view label) override { return app_.show(std::string(label)); }
  common::Status hide(std::string_view label) override { return app_.hide(std::string(label)); }

  bool raise_above_shell_windows(std::string_view label) override {
    // Returns true only when the desktop layer accepted the kiosk-overlay layer.
    return app_.set_window_layer(std::string(label), platform::WindowLayer::KioskOverlay).ok();
  }
  void show_on_all_workspaces(std::string_view label) override {
    (void)app_.set_every_workspace(std::string(label), true);
  }

  std::optional<std::vector<fokus::Monitor>> monitors() const override {
    const auto list = app_.monitors();
    // An empty list from the desktop layer reads as "monitors unknown", not as zero monitors.
    if (list.empty()) return std::nullopt;
    std::vector<fokus::Monitor> out;
    for (const auto& m : list) out.push_back(monitor(m));
    return out;
  }
  std::optional<fokus::Monitor> primary_monitor() const override {
    // Returns the first monitor marked primary, or nothing when none is marked.
    for (const auto& m : app_.monitors())
      if (m.primary) return monitor(m);
    return std::nullopt;
  }

  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    // Nothing is sent, and nothing reported, when the label has no window.
    if (app_.has_window(std::string(label))) app_.emit_to(std::string(label), std::string(event), payload);
  }
  void emit_all(std::string_view event, const nlohmann::json& payload) override {
    app_.emit(std::string(event), payload);
  }

 private:
  static std::optional<fokus::Size> size_of(const std::optional<std::pair<int, int>>& s) {
    if (!s || s->first < 0 || s->second < 0) return std::nullopt;
    return fokus::Size{static_cast<std::uint32_t>(s->first), static_cast<std::uint32_t>(s->second)};
  }
  static fokus::Monitor monitor(const platform::MonitorInfo& m) {
    // A negative width or height is clamped to 0 before the unsigned cast.
    return {{m.x, m.y}, {static_cast<std::uint32_t>(std::max(0, m.width)), static_cast<std::uint32_t>(std::max(0, m.height))}};
  }
  double factor(std::string_view label, fokus::Units units) const {
    if (units == fokus::Units::Physical) return 1.0;
    // Logical units use the window's scale factor, which may be empty for a missing window; that
    // case is left to usable_factor.
    return fokus::window::usable_factor(scale_factor(label));
  }
  std::pair<int, int> physical(std::string_view label, fokus::Size s, fokus::Units units) const {
    const double f = factor(label, units);
    return {static_cast<int>(std::lround(s.width * f)), static_cast<int>(std::lround(s.height * f))};
  }

  App& app_;
  // The size limits last set, by window: the desktop layer takes both at once.
  std::map<std::string, std::pair<std::optional<std::pair<int, int>>, std::optional<std::pair<int, int>>>> limits_;
};

// The marker as the focus session holds it; the writing phase is its other holder.
class GuardMarker final : public fokus::Marker {
 public:
  explicit GuardMarker(App& app) : app_(app) {}
  void set(std::string_view reason) override { guard::set(app_.paths(), reason); }
  void release(std::string_view reason) override {
    // The check passed to guard::release is true while WRITING_LOCKED or SKRIVEPROVE_OPEN is set.
    guard::release(app_.paths(), reason, "writing phase",
                   [] { return WRITING_LOCKED.load() || SKRIVEPROVE_OPEN.load(); });
  }

 private:
  App& app_;
};

// What the secondary windows ask of the focus session.
class SessionLink final : public windows::FocusLink {
 public:
  SessionLink(App& app, fokus::Fokus& fokus) : app_(app), fokus_(fokus) {}
  bool any_window_focused() const override { return fokus_.app_focus.any_window_focused(); }
  void begin_teardown_grace() override { fokus_.app_focus.begin_teardown_grace(); }
  std::uint64_t teardown_until_ms() const override { return fokus_.app_focus.teardown_until_ms(); }
  bool running() const override { return fokus_.session.current_state().has_value(); }
  void cover_install() override { install_cover(app_, std::string(windows::kResource)); }
  void cover_leave() override { fokus_.cover.leave(); }

 private:
  App& app_;
  fokus::Fokus& fokus_;
};

}  // namespace

struct FocusModules {
  // Members are built in declaration order, so clock, timers, windows and marker exist before
  // fokus takes them, and fokus exists before link. Reordering the member declarations would hand
  // fokus objects that are not yet built.
  explicit FocusModules(App& app)
      : timers(app),
        windows(app),
        marker(app),
        fokus(fokus::Deps{clock, timers, windows, debug_log}, marker),
        link(app, fokus) {}
  fokus::SystemClock clock;
  AppTimers timers;
  AppWindows windows;
  GuardMarker marker;
  fokus::Fokus fokus;
  SessionLink link;
};

std::shared_ptr<FocusModules> make_focus_modules(App& app) { return std::make_shared<FocusModules>(app); }

// Dereferences the modules held in the shell state without a check, so they must already be
// installed.
fokus::Fokus& fokus_of(App& app) { return shell_state(app).focus->fokus; }

windows::FocusLink& focus_link(App& app) { return shell_state(app).focus->link; }

// The session counts as running exactly when it has a current state.
bool fokus_running(App& app) { return fokus_of(app).session.current_state().has_value(); }

nlohmann::json fokus_clock_start(App& app, std::uint32_t minutes, std::optional<fokus::ClockLabels> labels) {
  return fokus_of(app).session.fokus_clock_start(minutes, std::move(labels));
}
void fokus_clock_stop(App& app) { fokus_of(app).session.fokus_clock_stop(); }
common::Result<nlohmann::json> fokus_clock_state(App& app) { return fokus_of(app).session.fokus_clock_state(); }
common::Result<nlohmann::json> fokus_clock_extend(App& app) { return fokus_of(app).session.fokus_clock_extend(); }
void fokus_clock_move(App& app, double x, double y) { fokus_of(app).session.fokus_clock_move(x, y); }
void fokus_clock_panel_strip(App& app, double x, double y, double width, double height) {
  fokus_of(app).session.fokus_clock_panel_strip(x, y, width, height);
}
bool app_has_focus(App& app) { return fokus_of(app).app_focus.any_window_focused(); }

void fokus_window_event(App& app, const std::string& label, const platform::WindowEvent& event) {
  using K = platform::WindowEvent::Kind;
  auto& f = fokus_of(app);
  // Events from the clock window are ignored, so its own focus changes and moves neither count as
  // the application's focus nor make the clock follow itself.
  if (label == fokus::kClockLabel) return;
  switch (event.kind) {
    case K::Focused:
      f.app_focus.note_change(event.focused);
      break;
    case K::Moved:
    case K::Resized:
      // A move or resize of the main window makes the clock follow it. A move or resize of the
      // resource window holds the cover in place.
      if (label == fokus::kMainLabel) fokus::window::clock::follow_host(shell_state(app).focus->windows);
      if (label == fokus::kResourceLabel) f.cover.hold();
      break;
    case K::Destroyed:
      // Closing the resource window resets the cover.
      if (label == fokus::kResourceLabel) f.cover.reset();
      // A popup that goes away may have held focus: the loss it leaves is not a departure.
      if (const windows::Kind* k = windows::find(label); k && k->opened == windows::Opened::ByPage) {
        // Grace begins before the loss is noted, so the loss falls inside it; reversing the two
        // calls would count the popup's closing as a focus departure.
        f.app_focus.begin_teardown_grace();
        f.app_focus.note_change(false);
      }
      break;
    default:
      break;
  }
}

void install_cover(App& app, const std::string& label) {
  auto& f = fokus_of(app);
  // The handler keeps a reference to the session, so the focus modules must outlive the resource
  // window's message handler.
  const auto st = app.add_message_handler(label, std::string(fokus::cover::kHandlerName),
                                          [&f](App&, std::optional<std::string> body) {
                                            if (body) f.cover.did_receive(*body);
                                          });
  // A failed install is only logged, and nothing here retries it.
  if (st.ok())
    debug_log("[cover] message handler installed");
  else
    debug_log("[cover] no WKWebView in the resource window");
}

void release_marker_after_lockdown(App& app, std::string_view reason) {
  auto& f = fokus_of(app);
  // Releases the marker for the writing phase while the check reports whether the focus session
  // still holds it.
  guard::release(app.paths(), reason, "focus session", [&f] { return f.session.holds_marker(); });
}

}  // namespace shell
