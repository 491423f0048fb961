// Links of the "lumeravik" scheme reaching the running shell: those this launch
// was started with, and those later launches hand over to it.
#pragma once

#include <string>
#include <vector>

#include "platform/app.h"
#include "shell/launch.h"

namespace shell {

// Setup, once the main window exists: links from now on are handled as they
// come; this launch's own links, and any handed over before, are handled now.
void wire_deep_links(platform::App& app);

// A later launch handed over its links (none: it was started without one).
void links_from_later_launch(platform::App& app, std::vector<std::string> links);

}  // namespace shell
