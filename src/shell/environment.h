// Choosing the web environment: production, or staging through "vexo-env.json".
#pragma once

#include <optional>
#include <string>

#include "platform/paths.h"
#include "shell/state.h"
#include "windows/kinds.h"

namespace shell {

struct Origins {
  std::string prod, staging, staging_host;
};
// The build's origins; a test build may take them from the environment.
Origins origins();

std::optional<std::string> read_env_override(const platform::Paths& paths);
Environment choose_environment(const std::optional<std::string>& override_env, const Origins& o);

// Lower-cased host of a URL as the URL parser gives it; empty when the URL has
// none or does not parse.
std::string url_host(const std::string& url);
// The URL's origin, "https://host[:port]"; empty when it is opaque (any scheme
// but http(s), ws(s) and ftp) or the URL does not parse.
std::string url_origin(const std::string& url);

// The window-kind table's classes of the page with this address and origin
// (as the web view reports them), against the build's web-application origins.
windows::PageClasses page_classes(const std::string& url, const std::string& origin);

}  // namespace shell
