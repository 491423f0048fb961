// The page-side global every page of every window gets: window.__OSTRELIN__
// with core.invoke, event.listen/unlisten/emit and window.startDragging.
#pragma once

#include <string>
#include <string_view>

namespace platform {
// The script for one window; `key` marks calls from its top-level documents, and
// byte arrays go ahead of their calls to `scheme` (none: they travel packed).
std::string page_api_script(std::string_view handler_name, std::string_view key, std::string_view scheme);
}  // namespace platform
