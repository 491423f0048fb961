/*
 * Keeps a test-in-progress marker file in the app data folder. set writes the current Unix seconds
 * into it atomically. check_at_launch_at reads it at launch and stores in GUARDED_LAUNCH whether
 * this launch is guarded. clear and release remove it. set, clear and release all take one mutex,
 * so a release's check of the other holder and its removal happen as one step against writes. At
 * launch, a marker that does not parse, is six hours old or more, or is dated in the future is
 * removed.
 */
#include "guard/guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>

#include "common/debug_log.h"
#include "common/files.h"
#include "common/text.h"

namespace guard {

// Written only through finish at launch, and cleared again by a successful release.
std::atomic<bool> GUARDED_LAUNCH{false};

namespace {

constexpr const char* kMarkerName = "test-in-progress";
// Six hours: a marker this old belongs to a test that cannot still be running.
constexpr std::uint64_t kStaleAfterSecs = 21600;

std::uint64_t now_secs() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A system clock before the epoch reads as 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string local_hh_mm(std::uint64_t stored) {
  // Values that do not fit time_t, or that fail conversion or formatting, print as "?".
  if (stored > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return "?";
  const auto t = static_cast<std::time_t>(stored);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "?";
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%H:%M", &tm) == 0) return "?";
  return buf;
}

// Writing, removing and the holders' release decision take turns, so that a
// release never removes a marker a holder wrote after the release looked.
std::mutex& marker_mutex() {
  static std::mutex m;
  return m;
}

void clear_locked(const std::filesystem::path& path, std::string_view reason) {
  // A file that is already gone counts as cleared and logs nothing. Any other failure is logged
  // and leaves the file where it is.
  if (::unlink(path.c_str()) == 0) {
    debug_log("[Guard] marker cleared (" + std::string(reason) + ")");
    return;
  }
  const int e = errno;
  if (e == ENOENT) return;
  debug_log("[Guard] marker NOT cleared (" + std::string(reason) + "): " + common::errno_text(e));
}

bool finish(bool guarded) {
  GUARDED_LAUNCH.store(guarded, std::memory_order_seq_cst);
  return guarded;
}

}  // namespace

// With no app data folder there is no path. Every caller then does nothing or reports an unguarded
// launch.
std::optional<std::filesystem::path> marker_path(const platform::Paths& paths) {
  if (!paths.app_data) return std::nullopt;
  return *paths.app_data / kMarkerName;
}

// Whitespace is trimmed first, then an optional single '+' is allowed, then only ASCII digits. For
// example, " +42\n" gives 42, while "-5", "4 2" and "" give none. The bound test runs before
// multiplying, so a value above the 64-bit maximum gives none instead of wrapping.
std::optional<std::uint64_t> parse_marker(std::string_view bytes) {
  const std::string text = common::trim_white_space(common::utf8_lossy(bytes));
  std::string_view digits(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Worked cases: with stored 1000, now 22599 is a difference of 21599, which is fresh; now 22600 is
// stale. A stored time after now is never fresh.
bool is_fresh(std::uint64_t stored, std::uint64_t now) {
  return stored <= now && now - stored < kStaleAfterSecs;
}

bool check_at_launch_at(const platform::Paths& paths, std::uint64_t now) {
  const auto path = marker_path(paths);
  if (!path) {
    debug_log("[Guard] no data dir — no guard this launch");
    return finish(false);
  }

  std::string bytes;
  if (const int e = common::read_whole_file(*path, bytes); e != 0) {
    if (e != ENOENT) {
      // Kept in place: a marker we cannot read may still belong to a running test.
      debug_log("[Guard] marker unreadable: " + common::errno_text(e) + " — move and update as normal");
    }
    return finish(false);
  }

  const auto stored = parse_marker(bytes);
  if (!stored || !is_fresh(*stored, now)) {
    std::error_code ignored;
    // Removal errors are ignored. The launch is unguarded either way.
    std::filesystem::remove(*path, ignored);
    debug_log("[Guard] stale or unreadable marker removed — move and update as normal");
    return finish(false);
  }

  // The minutes in the log are whole minutes, rounded down.
  const std::uint64_t minutes = (now - *stored) / 60;
  debug_log("[Guard] test in progress since " + local_hh_mm(*stored) + " (" +
            std::to_string(minutes) + " min ago) — no move, no update this launch");
  return finish(true);
}

bool check_at_launch(const platform::Paths& paths) { return check_at_launch_at(paths, now_secs()); }

// The parent folders are created if needed. A failed write is only logged, so callers cannot tell
// that no marker exists.
void set(const platform::Paths& paths, std::string_view reason) {
  const auto path = marker_path(paths);
  if (!path) {
    debug_log("[Guard] no data dir — marker not set (" + std::string(reason) + ")");
    return;
  }
  std::lock_guard lock(marker_mutex());
  // A folder that still cannot be made shows up as the write's own error below.
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);

  if (auto st = common::write_file_atomically(*path, std::to_string(now_secs())); !st) {
    debug_log("[Guard] marker NOT set (" + std::string(reason) + "): " + st.error());
    return;
  }
  debug_log("[Guard] marker set (" + std::string(reason) + ")");
}

void clear(const platform::Paths& paths, std::string_view reason) {
  const auto path = marker_path(paths);
  if (!path) return;
  std::lock_guard lock(marker_mutex());
  clear_locked(*path, reason);
}

bool release(const platform::Paths& paths, std::string_view reason, std::string_view other_holder,
             const std::function<bool()>& other_holds) {
  std::lock_guard lock(marker_mutex());
  if (other_holds && other_holds()) {
    debug_log("[Guard] marker kept (" + std::string(reason) + ") — the " + std::string(other_holder) +
              " still holds it");
    return false;
  }
  // GUARDED_LAUNCH is cleared even when there is no marker path.
  GUARDED_LAUNCH.store(false, std::memory_order_seq_cst);
  if (const auto path = marker_path(paths)) clear_locked(*path, reason);
  return true;
}

}  // namespace guard
