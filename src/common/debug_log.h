// The shell's one diagnostic channel: every line to standard output, and with
// OSTRELIN_DEBUG switched on, time-stamped into "ostrelin-debug.log" in the temp folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

void debug_log(std::string_view message);
bool debug_log_enabled();
std::filesystem::path debug_log_path();

// Appends one line to the debug log whatever OSTRELIN_DEBUG says (failure lines
// of relocation and update). Creates the file with mode 0600 when missing, never
// follows a link there, and leaves alone a file that another user owns.
void append_to_debug_log_file(std::string_view line);

// Start-of-launch hand-off: keep a log written under 120 s ago, else empty it;
// then the "starting at" line. `now` is injectable for tests.
void debug_log_handoff(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

namespace common {
// "%H:%M:%S%.3f" in local time.
std::string local_time_millis(std::chrono::system_clock::time_point t);
// Local date and time in RFC 3339 with the UTC offset; fraction with 3, 6 or 9 digits, none when zero.
std::string local_rfc3339(std::chrono::system_clock::time_point t);
}  // namespace common
