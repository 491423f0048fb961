/*
 * Reads the system clock as milliseconds since the Unix epoch, clamping an earlier reading to 0.
 */
#include "windows/focus_link.h"

#include <chrono>

namespace windows {

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace windows
