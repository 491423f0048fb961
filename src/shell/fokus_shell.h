// The focus session, its clock window, the app-focus tracking and the resource
// window's cover as the running shell holds them: one set for the process over
// the desktop layer, the page commands that drive it, and the window events it follows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "fokus/fokus.h"
#include "platform/app.h"
#include "shell/state.h"
#include "windows/focus_link.h"

namespace shell {

// The focus modules over `app`, for the shell's state to hold (build_shell_state).
std::shared_ptr<FocusModules> make_focus_modules(platform::App& app);

// The focus modules of the shell's state.
fokus::Fokus& fokus_of(platform::App& app);

// What the secondary windows ask of the focus session, for the calls into them.
windows::FocusLink& focus_link(platform::App& app);

// Any focus session runs (fokus::current_state answers a state).
bool fokus_running(platform::App& app);

// The page commands.
nlohmann::json fokus_clock_start(platform::App& app, std::uint32_t minutes, std::optional<fokus::ClockLabels> labels);
void fokus_clock_stop(platform::App& app);
common::Result<nlohmann::json> fokus_clock_state(platform::App& app);
common::Result<nlohmann::json> fokus_clock_extend(platform::App& app);
void fokus_clock_move(platform::App& app, double x, double y);
void fokus_clock_panel_strip(platform::App& app, double x, double y, double width, double height);
bool app_has_focus(platform::App& app);

// Every shell window's events: focus changes (the clock's excepted) to the
// app-focus tracking, the main window's moves to the clock, the resource
// window's moves to its cover and its end to both; a popup's end opens the
// focus grace, here only, so that one end opens it once.
void fokus_window_event(platform::App& app, const std::string& label, const platform::WindowEvent& event);

// The resource window was built: its own pages' cover messages reach the cover.
void install_cover(platform::App& app, const std::string& label);

// The writing phase lets go of the test-in-progress marker; it stays while a focus session holds it.
void release_marker_after_lockdown(platform::App& app, std::string_view reason);

}  // namespace shell
