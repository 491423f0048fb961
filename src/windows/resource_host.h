// Which hosts the resource window may show: the resource list and the Microsoft
// sign-in hosts the pupil may pass through on the way to a resource.
#pragma once

#include <string_view>

namespace fokus::resource_host {

// White space trimmed and lower-cased first; an empty host is never allowed.
bool is_allowed_resource_host(std::string_view host);

}  // namespace fokus::resource_host
