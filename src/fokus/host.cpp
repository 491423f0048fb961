/*
 * Implements the default log and the system clock over the standard chrono and C time functions,
 * and converts time points to Unix milliseconds.
 */
#include "fokus/host.h"

#include <ctime>

#include "common/debug_log.h"

namespace fokus {

Log default_log() {
  return [](std::string_view line) { debug_log(line); };
}

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

std::string SystemClock::local_hh_mm() const {
  const std::time_t t = std::chrono::system_clock::to_time_t(wall_now());
  std::tm tm{};
  char buf[16] = "";
  // When localtime_r fails, buf stays empty and an empty string comes back.
  if (localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Negative counts are clamped first so that the cast to unsigned never wraps.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace fokus
