// The sign-in popup "VexoAuth" and the resource window "Ressurs": opened on the
// page's request, reused while they exist, counted so that the page hears when
// the first opens ("popup-opened") and the last is gone ("all-popups-closed").
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "platform/app.h"
#include "windows/focus_link.h"

namespace windows {

// Popups the page has been told about. Every change is a sequentially
// consistent read-modify-write whose returned (earlier) value decides the event.
extern std::atomic<std::uint64_t> POPUP_COUNT;

// open_popup: only http and https addresses are opened, on a new window and on a
// reused one alike ("Invalid URL: {}"), so a page cannot run script in a
// sign-in provider's page through the reuse path.
common::Status open_popup(platform::App& app, FocusLink& link, std::string url, std::string label);
// The main-thread job open_popup queues for a new window.
void build_popup_on_main(platform::App& app, FocusLink& link, const std::string& label, const std::string& url,
                         const std::string& title);
// Counts a popup's end; its focus and cover follow the run events, as every window's do.
void handle_popup_window_event(platform::App& app, const std::string& label, const platform::WindowEvent& event);
void close_vexo_auth_popup(platform::App& app);

}  // namespace windows
