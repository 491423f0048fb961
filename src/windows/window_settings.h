// Building a window of a kind from its row of the table (kinds.h): its settings,
// its navigation filter wired to the shell (log, notice, focus-session state),
// and its place among the desktop's windows.
#pragma once

#include <string>
#include <string_view>

#include "platform/app.h"
#include "windows/focus_link.h"
#include "windows/kinds.h"

namespace windows {

// The user agent of the sign-in and resource popups: a desktop Safari, which the
// sign-in providers know.
inline constexpr std::string_view kPopupUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Safari/605.1.15";

// The navigation filter of the window `label` as its row names it; unset for a
// row without one. `student_host` serves the main window's filter only; `link`
// answers whether a focus session runs and outlives the window.
std::function<bool(platform::App&, const std::string&)> navigation_filter(std::string_view label,
                                                                          const FocusLink& link,
                                                                          std::string student_host = {});

// The window `label` as its row describes it, showing `url` (empty: nothing).
// The title is the label. Event handlers and scripts are the caller's.
platform::WindowSpec window_spec(const Kind& kind, std::string url, const FocusLink& link);

// Status-window level on every workspace, as the main window has: the popups and
// dictionaries stay with it above other windows. Nothing is logged.
void apply_popup_window_level(platform::App& app, const std::string& label);

}  // namespace windows
