/*
 * Writes wall-clock timestamps of named IPC phases to standard error, only when a test-hook build
 * was launched with OSTRELIN_TEST_IPC_TIMING set.
 */
#include "platform/ipc_timing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "config/deployment.h"

namespace platform {

bool ipc_timing_enabled() {
  if constexpr (config::kTestHooks) {
    // Read once per process, so setting the variable later has no effect.
    static const bool on = std::getenv("OSTRELIN_TEST_IPC_TIMING") != nullptr;
    return on;
  }
  return false;
}

void ipc_timing(const char* phase) {
  if (!ipc_timing_enabled()) return;
  // The wall clock: the page's marks are read against it (performance.timeOrigin).
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Milliseconds with three digits of microseconds, e.g. 5004321 microseconds prints as
  // "5004.321".
  std::fprintf(stderr, "[ipc-timing] %s %lld.%03lld\n", phase, static_cast<long long>(us / 1000),
               static_cast<long long>(us % 1000));
}

}  // namespace platform
