// The blocked-link notice: a script put into a window's page when its navigation
// filter refused a URL (a box in place of refused frames, else a banner for 6 s).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "windows/navigation.h"

namespace windows {

// The filled notice script for the refused URL text; none when the URL does not
// parse or has no host (there is nothing to show then).
std::optional<std::string> blocked_link_notice_script(std::string_view url, std::string_view embed_text,
                                                      std::string_view link_text);

// Queues the notice in the window `label`'s page and returns at once. A missing
// window, a URL without host and a failed evaluation all pass silently.
void varsle_blokkert_lenke_med_tekst(platform::App& app, const std::string& label, const std::string& url,
                                     std::string_view embed_text, std::string_view link_text);

// What a window's navigation filter runs with in the shell: lines to debug_log,
// notices into `app`'s windows, and the focus-session question.
NavigationContext navigation_context(platform::App& app, std::function<bool()> fokus_running);

}  // namespace windows
