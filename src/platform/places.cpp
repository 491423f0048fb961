/*
 * Returns the system applications folder; in test-hook builds, an absolute path in
 * OSTRELIN_TEST_SYSTEM_APPS overrides it.
 */
#include "platform/places.h"

#include <cstdlib>

#include "config/deployment.h"

namespace platform::places {

std::string system_applications() {
  if constexpr (config::kTestHooks) {
    if (const char* v = std::getenv("OSTRELIN_TEST_SYSTEM_APPS"); v && *v == '/') return v;
  }
  return std::string(kSystemApplications);
}

}  // namespace platform::places
