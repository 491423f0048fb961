/*
 * Normalises a host and accepts it when it matches any host of the resource list or is a Microsoft
 * sign-in host.
 */
#include "windows/resource_host.h"

#include "common/text.h"
#include "common/url.h"
#include "windows/navigation.h"

namespace fokus::resource_host {

bool is_allowed_resource_host(std::string_view host) {
  const std::string h = common::ascii_lowercase(common::trim_white_space(host));
  if (h.empty()) return false;
  return windows::host_matches_any(h, windows::resource_hosts()) ||
         windows::microsoft_signin::is_microsoft_signin_host(h);
}

}  // namespace fokus::resource_host
