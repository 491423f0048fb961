// Test builds only: every web view's traffic through the end-to-end tests'
// stand-in proxy, so that the shell meets real host names without a network.
#pragma once

#include <webkit2/webkit2.h>

namespace platform {

// With OSTRELIN_TEST_PROXY set ("http://127.0.0.1:port") in a test build: all
// requests go through that proxy and TLS errors are accepted (the proxy's
// certificate is its own). A release build ignores the variable.
void apply_test_network(WebKitWebsiteDataManager* manager);

}  // namespace platform
