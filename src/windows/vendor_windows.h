// The dictionary windows "Ordnett" and "Clarify": built hidden at start-up, shown
// on the page's request at the service's start page, hidden (never destroyed) when
// closed, and watched while open so that the page hears when the pupil left the
// application from the dictionary and when the pupil came back.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/app.h"
#include "windows/focus_link.h"

namespace windows {

// Raised on every focus change of "Ordnett" and every hide of a dictionary
// window: a pending departure check started with an older value gives up.
extern std::atomic<std::uint64_t> VENDOR_FOCUS_GENERATION;
// A departure from "Ordnett" was reported and the window has not had focus or
// been hidden since.
extern std::atomic<bool> VENDOR_LEFT_OPEN;

// The checks of a focus loss, after the loss and after one more interval.
inline constexpr int kDepartureFirstCheckMs = 150;
inline constexpr int kDepartureSecondCheckMs = 60;

void precreate_vendor_windows(platform::App& app, FocusLink& link);
// Loads the start page into each hidden dictionary window the page can open, ahead of its
// first opening, which then shows it without loading it again; called once the student
// page has loaded.
// Nothing is told to the main page, and the dictionary's page sees itself hidden until then.
void preload_vendor_windows(platform::App& app);
// A navigation the window's filter refused: a start page loaded ahead is not shown as it is.
void note_refused_vendor_navigation(const std::string& label);
// {"id":"ordnett","ok":true}, keys in ascending order.
common::Result<nlohmann::json> open_vendor_window(platform::App& app, std::string id);
void close_vendor_windows(platform::App& app, FocusLink& link);
// Hides every visible dictionary window; the reason is only logged. Any thread:
// off the main thread the work is handed to it.
void close_all_vendor_windows(platform::App& app, FocusLink& link, const std::string& reason);
void hide_vendor_window(platform::App& app, FocusLink& link, const std::string& label, const std::string& reason);
void handle_vendor_window_event(platform::App& app, FocusLink& link, const std::string& label,
                                const platform::WindowEvent& event);
void note_vendor_window_focus(platform::App& app, const FocusLink& link, const std::string& label, bool focused);

// The decision of a departure check, once its two looks are taken.
struct DepartureLooks {
  bool generation_unchanged = false;
  bool focused_first = false, focused_second = false;  // any shell window focused at each look
  bool window_visible = false;
  std::uint64_t now_ms = 0, teardown_until_ms = 0;
};
bool is_departure(const DepartureLooks& looks);

// Body of the short-lived thread a focus loss of "Ordnett" starts.
void check_vendor_departure(platform::App& app, const FocusLink& link, std::string label, std::string id,
                            std::uint64_t generation, std::uint64_t lost_at_ms);

}  // namespace windows
