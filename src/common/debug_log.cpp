/*
 * Writes log lines to standard output and, while the OSTRELIN_DEBUG variable is switched on,
 * writes them with a local-time stamp to a private file in the temporary folder; it also formats
 * local times for those lines. Each file line reopens the file through open_debug_log and closes
 * it again, so no descriptor is kept between calls and the owner and type checks run every time.
 * debug_log_handoff runs at startup: it keeps the file when it was changed less than two minutes
 * before `now` and empties it otherwise, then logs a start line.
 */
#include "common/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

#include "common/text.h"

namespace common {

namespace {
std::tm local_tm(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}
}  // namespace

std::string local_time_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(ms);
  auto frac = ms - secs;
  // Before the epoch the cast truncates toward zero, so the fraction comes out negative and is
  // folded: -1500 ms gives secs -1 and frac -500, which become secs -2 and frac 500, printed as
  // .500.
  if (frac.count() < 0) {
    frac += seconds(1);
    secs -= seconds(1);
  }
  const std::tm tm = local_tm(static_cast<std::time_t>(secs.count()));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(frac.count()));
  return buf;
}

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(ns);
  auto frac = ns - secs;
  if (frac.count() < 0) {
    frac += seconds(1);
    secs -= seconds(1);
  }
  const std::tm tm = local_tm(static_cast<std::time_t>(secs.count()));
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  const long long f = frac.count();
  char fb[32];
  // The fraction uses the fewest of 3, 6 or 9 digits that lose nothing: 250000000 ns gives ".250",
  // 1500000 ns gives ".001500", and zero prints nothing.
  if (f != 0) {
    if (f % 1000000 == 0)
      std::snprintf(fb, sizeof fb, ".%03lld", f / 1000000);
    else if (f % 1000 == 0)
      std::snprintf(fb, sizeof fb, ".%06lld", f / 1000);
    else
      std::snprintf(fb, sizeof fb, ".%09lld", f);
    out += fb;
  }
  // tm_gmtoff is seconds east of UTC; -16200 gives a = 16200, so 4 hours and 30 minutes, printed
  // "-04:30".
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  std::snprintf(fb, sizeof fb, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  out += fb;
  return out;
}

}  // namespace common

// Read on every call and matched exactly: only "1", "yes" or "true" switch the file on; "TRUE",
// "on" or invalid UTF-8 leave it off.
bool debug_log_enabled() {
  const char* v = std::getenv("OSTRELIN_DEBUG");
  if (!v) return false;
  const std::string_view s(v);
  if (!common::is_valid_utf8(s)) return false;
  if (s == "0" || s == "no" || s == "false") return false;
  return s == "1" || s == "yes" || s == "true";
}

std::filesystem::path debug_log_path() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "ostrelin-debug.log";
}

namespace {

// The log lies in the shared temporary folder and holds pupils' names: it is
// private to this user, never reached through a link, and a file there that
// another user owns (or that is no plain file) is not ours to write.
int open_debug_log(const std::filesystem::path& path, bool empty_it) {
  // O_NONBLOCK: a FIFO planted under the name fails to open instead of hanging.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  // A log left readable by others (by an older build) is closed to them now.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  if (empty_it && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void append_to_debug_log_file(std::string_view line) {
  const int fd = open_debug_log(debug_log_path(), false);
  if (fd < 0) return;
  std::string buf(line);
  buf.push_back('\n');
  [[maybe_unused]] auto n = ::write(fd, buf.data(), buf.size());
  ::close(fd);
}

// Standard output gets every message, enabled or not; only the file copy carries the time stamp.
void debug_log(std::string_view message) {
  {
    // One write per line keeps lines whole when threads log at once.
    std::string line(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (!debug_log_enabled()) return;
  std::string line = "[" + common::local_time_millis(std::chrono::system_clock::now()) + "] ";
  line.append(message);
  append_to_debug_log_file(line);
}

void debug_log_handoff(std::chrono::system_clock::time_point now) {
  if (debug_log_enabled()) {
    const auto path = debug_log_path();
    bool kept = false;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      // A modification time later than `now` counts as not kept. The seconds are truncated, so a
      // file changed 119.9 s ago is kept and one changed 120 s ago is emptied.
      if (mtime <= now) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
        kept = elapsed <= 119;
      }
    }
    if (kept) {
      debug_log("[STARTUP] ---- continued from a hand-off within 2 min (log kept) ----");
    } else {
      const int fd = open_debug_log(path, true);
      if (fd >= 0) ::close(fd);
    }
  }
  // Logged after any emptying, so a freshly emptied file starts with this line.
  debug_log("[STARTUP] ostrelin_app starting at " + common::local_rfc3339(now));
}
