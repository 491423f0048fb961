/*
 * Tests the launch guard built on a test-in-progress marker file in the app data folder.
 * parse_marker and is_fresh are checked as pure rules. check_at_launch and check_at_launch_at
 * decide whether this launch skips move and update, and set, clear and release write or remove the
 * marker. Each GuardTest gets a fresh temp root with a data folder, resets the process-wide
 * GUARDED_LAUNCH flag before and after, and compares exact stdout lines captured from the guard's
 * log. check_at_launch_at takes the Unix time as an argument and ScopedTz pins TZ, so minutes and
 * times of day are predictable.
 */
#include "guard/guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Uses gtest's stdout capture. The guard's log lines are expected on stdout, line by line.
std::string capture_log(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// Whole seconds since the epoch, truncated. Readings taken before and after a set bracket the
// stamp it writes.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates so a shorter content fully replaces the old one. Binary mode keeps bytes such as \xff
// and an embedded NUL as written.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Pins the local time zone for one test, so "%H:%M" is predictable.
class ScopedTz {
 public:
  // Saves any previous TZ, then sets the new one and calls tzset so local-time conversions use it
  // at once.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Restores the saved zone, or removes TZ if none was set, then calls tzset again so later tests
  // see the original zone.
  ~ScopedTz() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was unset before the test.
  std::optional<std::string> old_;
};

class GuardTest : public ::testing::Test {
 protected:
  // mkdtemp gives each test a unique root. The flag is reset because it is global and would
  // otherwise carry over from the previous test.
  void SetUp() override {
    char tmpl[] = "/tmp/guard_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    paths_.app_data = root_ / "data";
    paths_.temp = root_;
    fs::create_directories(*paths_.app_data);
    guard::GUARDED_LAUNCH.store(false);
  }
  // The error_code overload keeps cleanup from throwing if removal fails.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    guard::GUARDED_LAUNCH.store(false);
  }
  fs::path marker() const { return *paths_.app_data / "test-in-progress"; }

  fs::path root_;
  platform::Paths paths_;
};

// One shared line covers stale, future and unparsable markers alike.
const std::string kStaleLine =
    "[Guard] stale or unreadable marker removed — move and update as normal\n";

// ---- parsing ----

struct ParseCase {
  const char* name;
  std::string bytes;
  std::optional<std::uint64_t> want;
};

// Rules seen in the cases: surrounding white space, including Unicode spaces and line separators,
// is trimmed. Then at most one '+' and only ASCII digits may follow, the text must be valid UTF-8,
// and the value must fit in 64 bits. 18446744073709551616 overflows and gives nullopt.
TEST(GuardParse, AcceptsOnlyAnOptionalPlusAndDecimalDigitsInsideWhiteSpace) {
  const std::vector<ParseCase> cases = {
      {"plain", "1700000000", 1700000000u},
      {"zero", "0", 0u},
      {"leading zeros", "007", 7u},
      {"spaces, plus and line end", "   +1700000000\n", 1700000000u},
      {"unicode white space both ends", "\u00a0\u3000\t42\u2028\r\n", 42u},
      {"u64 max", "18446744073709551615", 18446744073709551615u},
      {"u64 max plus one", "18446744073709551616", std::nullopt},
      {"21 digits", "123456789012345678901", std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", " \n\t", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"lone minus", "-", std::nullopt},
      {"negative", "-5", std::nullopt},
      {"double plus", "++5", std::nullopt},
      {"digits then letter", "170000000a", std::nullopt},
      {"decimal point", "1700000000.5", std::nullopt},
      {"inner space", "17 00", std::nullopt},
      {"white space after plus", "+ 17", std::nullopt},
      {"non-ascii digits", "\u0661\u0662", std::nullopt},
      {"fullwidth digits", "\uff11\uff12", std::nullopt},
      {"invalid utf-8 before", "\xff" "17", std::nullopt},
      {"invalid utf-8 after", "17\xc3", std::nullopt},
      {"nul inside", std::string("17\0" "5", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard::parse_marker(c.bytes), c.want) << c.name;
  }
}

// Fresh means stored <= now and now − stored < 21600 s. One second less than that is fresh, and a
// stamp one second ahead is not. {max, 0} is not fresh, so the difference never wraps around.
TEST(GuardFreshness, FreshOnlyFromNowBackToUnderSixHours) {
  struct Case {
    std::uint64_t stored, now;
    bool fresh;
  };
  const std::uint64_t now = 1'700'000'000;
  const std::uint64_t max = UINT64_MAX;
  const std::vector<Case> cases = {
      {now, now, true},          {now - 21599, now, true}, {now - 21600, now, false},
      {now + 1, now, false},     {0, 0, true},             {0, 21599, true},
      {0, 21600, false},         {max, max, true},         {0, max, false},
      {max, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard::is_fresh(c.stored, c.now), c.fresh) << c.stored << " at " << c.now;
  }
}

// ---- launch check ----

TEST_F(GuardTest, FreshMarkerGuardsAndIsKept) {
  ScopedTz tz("UTC");
  const std::uint64_t now = 1'700'000'000;  // 22:13:20 UTC
  struct Case {
    std::uint64_t age;
    const char* since;
    const char* minutes;
  };
  const std::vector<Case> cases = {
      {0, "22:13", "0"},
      {59, "22:12", "0"},
      {60, "22:12", "1"},
      {21599, "16:13", "359"},
  };
  for (const auto& c : cases) {
    write_file(marker(), std::to_string(now - c.age));
    // Resetting the flag in each case proves that this call, not an earlier one, sets it.
    guard::GUARDED_LAUNCH.store(false);
    bool guarded = false;
    const auto log = capture_log([&] { guarded = guard::check_at_launch_at(paths_, now); });
    EXPECT_TRUE(guarded) << c.age;
    EXPECT_TRUE(guard::GUARDED_LAUNCH.load()) << c.age;
    EXPECT_TRUE(fs::exists(marker())) << c.age;
    EXPECT_EQ(log, std::string("[Guard] test in progress since ") + c.since + " (" + c.minutes +
                       " min ago) — no move, no update this launch\n")
        << c.age;
  }
}

TEST_F(GuardTest, TimeOfDayIsInTheLocalZone) {
  ScopedTz tz("XST-3");  // three hours east of UTC, no zone database needed
  const std::uint64_t stored = 1'700'000'000;  // 22:13 UTC
  write_file(marker(), std::to_string(stored));
  // 120 s later gives "2 min ago". 22:13 UTC plus three hours is 01:13 local.
  const auto log = capture_log([&] { guard::check_at_launch_at(paths_, stored + 120); });
  EXPECT_EQ(log, "[Guard] test in progress since 01:13 (2 min ago) — no move, no update this launch\n");
}

// Whatever the reason, the marker is removed, the flag is cleared and the same line is logged.
TEST_F(GuardTest, StaleFutureOrUnparsableMarkerIsRemoved) {
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"six hours old", std::to_string(now - 21600)},
      {"a day old", std::to_string(now - 86400)},
      {"one second ahead", std::to_string(now + 1)},
      {"empty", ""},
      {"negative", "-1700000000"},
      {"trailing letter", std::to_string(now) + "x"},
      {"invalid utf-8", "\xfe\xff" + std::to_string(now)},
      {"too large", "99999999999999999999999"},
  };
  for (const auto& c : cases) {
    write_file(marker(), c.content);
    guard::GUARDED_LAUNCH.store(true);  // a stale result must overwrite an earlier one
    bool guarded = true;
    const auto log = capture_log([&] { guarded = guard::check_at_launch_at(paths_, now); });
    EXPECT_FALSE(guarded) << c.name;
    EXPECT_FALSE(guard::GUARDED_LAUNCH.load()) << c.name;
    EXPECT_FALSE(fs::exists(marker())) << c.name;
    EXPECT_EQ(log, kStaleLine) << c.name;
  }
}

// The real-time entry point is enough here, since no content is ever read. The marker counts as
// unreadable, the launch is not guarded, and the directory is left in place. The log carries the
// system's error text.
TEST_F(GuardTest, UnreadableMarkerIsLoggedAndKept) {
  fs::create_directory(marker());  // opens, but reading fails
  guard::GUARDED_LAUNCH.store(true);
  bool guarded = true;
  const auto log = capture_log([&] { guarded = guard::check_at_launch(paths_); });
  EXPECT_FALSE(guarded);
  EXPECT_FALSE(guard::GUARDED_LAUNCH.load());
  EXPECT_TRUE(fs::is_directory(marker()));
  EXPECT_EQ(log, "[Guard] marker unreadable: Is a directory — move and update as normal\n");
}

// No marker at all logs nothing and still clears a stale true flag.
TEST_F(GuardTest, NoMarkerIsSilentAndNotGuarded) {
  guard::GUARDED_LAUNCH.store(true);
  bool guarded = true;
  const auto log = capture_log([&] { guarded = guard::check_at_launch(paths_); });
  EXPECT_FALSE(guarded);
  EXPECT_FALSE(guard::GUARDED_LAUNCH.load());
  EXPECT_EQ(log, "");
}

// Without app_data there is no marker path. The check and set each log that, while clear stays
// silent.
TEST_F(GuardTest, NoDataFolder) {
  platform::Paths none;
  none.temp = root_;
  guard::GUARDED_LAUNCH.store(true);
  EXPECT_EQ(guard::marker_path(none), std::nullopt);
  bool guarded = true;
  EXPECT_EQ(capture_log([&] { guarded = guard::check_at_launch(none); }),
            "[Guard] no data dir — no guard this launch\n");
  EXPECT_FALSE(guarded);
  EXPECT_FALSE(guard::GUARDED_LAUNCH.load());
  EXPECT_EQ(capture_log([&] { guard::set(none, "begin_lockdown"); }),
            "[Guard] no data dir — marker not set (begin_lockdown)\n");
  EXPECT_EQ(capture_log([&] { guard::clear(none, "menu quit"); }), "");
}

// ---- set and clear ----

TEST_F(GuardTest, SetCreatesMissingFoldersAndWritesNow) {
  paths_.app_data = root_ / "not" / "yet" / "there";
  ASSERT_EQ(guard::marker_path(paths_), root_ / "not" / "yet" / "there" / "test-in-progress");
  const auto before = unix_now();
  const auto log = capture_log([&] { guard::set(paths_, "fokus_clock_start"); });
  const auto after = unix_now();
  EXPECT_EQ(log, "[Guard] marker set (fokus_clock_start)\n");
  const std::string content = read_file(marker());
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.find_first_not_of("0123456789"), std::string::npos) << content;
  EXPECT_NE(content.front(), '0');
  const auto stored = std::stoull(content);
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, after);
}

// The old content is longer and unparsable. Parsing succeeds afterwards, so set must have
// truncated rather than overwritten in place.
TEST_F(GuardTest, SetReplacesALongerOldContentWhole) {
  write_file(marker(), "99999999999999999999 and some trailing text");
  capture_log([&] { guard::set(paths_, "begin_lockdown"); });
  const auto stored = guard::parse_marker(read_file(marker()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(guard::is_fresh(*stored, unix_now()));
}

// A marker just written is fresh, so the next launch is guarded and reports 0 minutes.
TEST_F(GuardTest, SetThenLaunchIsGuarded) {
  capture_log([&] { guard::set(paths_, "begin_lockdown"); });
  bool guarded = false;
  const auto log = capture_log([&] { guarded = guard::check_at_launch(paths_); });
  EXPECT_TRUE(guarded);
  EXPECT_NE(log.find("(0 min ago) — no move, no update this launch"), std::string::npos) << log;
}

// The parent of app_data is a regular file, so the folder cannot be created and the system's
// ENOTDIR text is logged.
TEST_F(GuardTest, SetFailureIsLoggedWithTheSystemText) {
  write_file(root_ / "plainfile", "x");
  paths_.app_data = root_ / "plainfile" / "data";  // its parent is a file
  EXPECT_EQ(capture_log([&] { guard::set(paths_, "begin_lockdown"); }),
            "[Guard] marker NOT set (begin_lockdown): Not a directory\n");
}

// The first clear removes the marker and logs. The second finds nothing to remove and stays
// silent.
TEST_F(GuardTest, ClearRemovesAndLogsOnlyWhenSomethingHappened) {
  write_file(marker(), "1");
  EXPECT_EQ(capture_log([&] { guard::clear(paths_, "end_lockdown"); }),
            "[Guard] marker cleared (end_lockdown)\n");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(capture_log([&] { guard::clear(paths_, "end_lockdown"); }), "");
}

// clear does not remove a directory at the marker path. It logs the system text and the entry
// stays.
TEST_F(GuardTest, ClearFailureIsLoggedAndLeavesTheEntry) {
  fs::create_directory(marker());
  EXPECT_EQ(capture_log([&] { guard::clear(paths_, "exit_app"); }),
            "[Guard] marker NOT cleared (exit_app): Is a directory\n");
  EXPECT_TRUE(fs::exists(marker()));
}

// The writing phase and the focus session share the marker: whichever lets go
// first leaves it, and the guarded-launch flag, to the other.
TEST_F(GuardTest, ReleaseLeavesTheMarkerToAHolderThatStillHoldsIt) {
  struct Case {
    const char* reason;
    const char* other;
    bool other_holds;
  };
  for (const Case c : {Case{"fokus_clock_stop", "writing phase", true}, Case{"fokus_clock_stop", "writing phase", false},
                       Case{"end_lockdown", "focus session", true},
                       Case{"end_lockdown", "focus session", false}}) {
    // Each trace names the reason and whether the other holder still holds the marker.
    SCOPED_TRACE(std::string(c.reason) + (c.other_holds ? " while held" : " alone"));
    write_file(marker(), "1");
    guard::GUARDED_LAUNCH.store(true);
    bool removed = false;
    const auto log =
        capture_log([&] { removed = guard::release(paths_, c.reason, c.other, [&] { return c.other_holds; }); });
    // Removal and the flag both follow the callback: if the other holder still holds the marker,
    // the file and the flag stay true, otherwise both go.
    EXPECT_EQ(removed, !c.other_holds);
    EXPECT_EQ(fs::exists(marker()), c.other_holds);
    EXPECT_EQ(guard::GUARDED_LAUNCH.load(), c.other_holds);
    if (c.other_holds)
      EXPECT_EQ(log, "[Guard] marker kept (" + std::string(c.reason) + ") — the " + c.other + " still holds it\n");
    else
      EXPECT_EQ(log, "[Guard] marker cleared (" + std::string(c.reason) + ")\n");
  }
}

// With no marker file and no other holder, release still clears the flag and logs nothing.
TEST_F(GuardTest, ReleaseWithoutAMarkerStillEndsTheGuardedLaunchSilently) {
  guard::GUARDED_LAUNCH.store(true);
  const auto log =
      capture_log([&] { guard::release(paths_, "fokus_clock_stop", "writing phase", [] { return false; }); });
  EXPECT_FALSE(guard::GUARDED_LAUNCH.load());
  EXPECT_EQ(log, "");
}

}  // namespace
