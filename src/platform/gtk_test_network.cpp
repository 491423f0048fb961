/*
 * In builds with config::kTestHooks, sends the given data manager's traffic through the proxy
 * named in OSTRELIN_TEST_PROXY and sets its TLS-error policy to ignore; other builds, or an unset
 * or empty variable, leave the manager untouched.
 */
#include "platform/gtk_test_network.h"

#include <cstdlib>

#include "config/deployment.h"

namespace platform {

void apply_test_network(WebKitWebsiteDataManager* manager) {
  if constexpr (config::kTestHooks) {
    const char* proxy = std::getenv("OSTRELIN_TEST_PROXY");
    if (!proxy || !*proxy) return;
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, nullptr);
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
  } else {
    (void)manager;
  }
}

}  // namespace platform
