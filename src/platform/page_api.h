// The page-side global every page of every window gets: window.__OSTRELIN__
// with core.invoke, event.listen/unlisten/emit and window.startDragging.
#pragma once

#include <string>

namespace platform {
// The script for one window; `secret` marks calls from its top-level document.
std::string page_api_script(const std::string& handler_name, const std::string& secret);
}  // namespace platform
