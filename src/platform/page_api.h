// The page-side scripts every page of every window gets: window.__OSTRELIN__
// with core.invoke, event.listen/unlisten/emit and window.startDragging in the
// page's own world, and the relay that carries its calls to the shell from the
// shell's private world, which page scripts and frames cannot reach.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// What one window's two scripts share with each other and with the shell.
struct PageSecrets {
  std::string_view key;         // marks calls from the window's top-level documents
  std::string_view channel;     // names the events between the two scripts
  std::string_view upload_key;  // begins every upload of byte arrays
};

// The page's script; byte arrays go ahead of their calls to `scheme` (none: they travel packed).
std::string page_api_script(const PageSecrets& secrets, std::string_view scheme);
// The relay, for the private world, posting to the handler of that name.
std::string page_relay_script(std::string_view handler_name, const PageSecrets& secrets);

}  // namespace platform
