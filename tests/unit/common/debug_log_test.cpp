#include "common/debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dbglog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmp_.c_str(), 1);
    unsetenv("OSTRELIN_DEBUG");
    fs::remove_all(dir_);
  }
  std::string file_text() {
    std::ifstream in(dir_ / "ostrelin-debug.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void set_mtime(std::chrono::system_clock::time_point t) { set_mtime_of(dir_ / "ostrelin-debug.log", t); }
  // Changes the entry itself, never what a link there points to.
  static void set_mtime_of(const fs::path& p, std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    const struct timespec ts[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  fs::path dir_;
  std::string old_tmp_;
};

TEST_F(DebugLog, SwitchAcceptsOnlyExactOnValues) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true},   {"yes", true}, {"true", true}, {"TRUE", false}, {"on", false},
               {"", false},   {" 1", false}, {"0", false},   {"no", false},   {"\xff", false}};
  for (const auto& c : cases) {
    setenv("OSTRELIN_DEBUG", c.value, 1);
    EXPECT_EQ(debug_log_enabled(), c.on) << c.value;
  }
  unsetenv("OSTRELIN_DEBUG");
  EXPECT_FALSE(debug_log_enabled());
}

TEST_F(DebugLog, FileLinesCarryMillisecondTimeOnlyWhenEnabled) {
  setenv("OSTRELIN_DEBUG", "on", 1);
  debug_log("[Test] off");
  EXPECT_FALSE(fs::exists(dir_ / "ostrelin-debug.log"));
  setenv("OSTRELIN_DEBUG", "yes", 1);
  debug_log("[Test] hello");
  const auto text = file_text();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[Test\] hello\n)"))) << text;
  struct stat st{};
  ASSERT_EQ(stat((dir_ / "ostrelin-debug.log").c_str(), &st), 0);
  // Pupils' names go in here, and the temp folder is shared: owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugLog, AnOlderLogOpenToOthersIsClosedToThem) {
  setenv("OSTRELIN_DEBUG", "1", 1);
  { std::ofstream(dir_ / "ostrelin-debug.log") << "old line\n"; }
  ASSERT_EQ(chmod((dir_ / "ostrelin-debug.log").c_str(), 0666), 0);
  debug_log("[Test] next");
  struct stat st{};
  ASSERT_EQ(stat((dir_ / "ostrelin-debug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(file_text().find("old line\n["), std::string::npos) << file_text();
}

// Whatever someone put under the log's name in the shared folder, the shell
// neither writes through it nor empties it, and never waits on it.
TEST_F(DebugLog, PlantedFilesAreNeitherWrittenNorEmptied) {
  setenv("OSTRELIN_DEBUG", "1", 1);
  const fs::path log = dir_ / "ostrelin-debug.log";
  const fs::path victim = dir_ / "victim";
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link", [&] { fs::create_symlink(victim, log); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(log.c_str(), 0666), 0); }},
      {"file of another user", [&] {
         { std::ofstream(log) << "theirs\n"; }
         ASSERT_EQ(chmod(log.c_str(), 0666), 0);
         ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    if (std::string(c.what) == "file of another user" && !root) {
      std::cout << "[ SKIPPED  ] " << c.what << ": only root can give a file to another user\n";
      continue;
    }
    fs::remove(log);
    { std::ofstream(victim) << "keep\n"; }
    c.plant();
    const auto before = fs::symlink_status(log).type();
    debug_log("[Test] line one");
    append_to_debug_log_file("[Update] FAILED (x) — restarting without the check (t)");
    set_mtime_of(log, std::chrono::system_clock::now() - std::chrono::hours(1));
    debug_log_handoff();
    EXPECT_EQ(fs::symlink_status(log).type(), before) << c.what;
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep\n") << c.what;
    if (fs::is_regular_file(fs::symlink_status(log))) {
      EXPECT_EQ(file_text(), "theirs\n") << c.what;
    }
  }
}

TEST_F(DebugLog, HandoffKeepsRecentLogAndEmptiesOldOrFutureOnes) {
  setenv("OSTRELIN_DEBUG", "1", 1);
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::seconds age;
    bool kept;
  } cases[] = {{std::chrono::seconds(119), true}, {std::chrono::seconds(120), false}, {std::chrono::seconds(-5), false}};
  for (const auto& c : cases) {
    { std::ofstream(dir_ / "ostrelin-debug.log") << "old line\n"; }
    set_mtime(now - c.age);
    debug_log_handoff(now);
    const auto text = file_text();
    EXPECT_EQ(text.find("old line") != std::string::npos, c.kept) << c.age.count();
    EXPECT_EQ(text.find("continued from a hand-off within 2 min (log kept)") != std::string::npos, c.kept);
    EXPECT_NE(text.find("[STARTUP] ostrelin_app starting at "), std::string::npos);
  }
}

TEST_F(DebugLog, HandoffLeavesFileAloneWhenDisabled) {
  { std::ofstream(dir_ / "ostrelin-debug.log") << "old line\n"; }
  set_mtime(std::chrono::system_clock::now() - std::chrono::hours(1));
  debug_log_handoff();
  EXPECT_EQ(file_text(), "old line\n");
}

TEST(Rfc3339, FractionDigitsFollowTheValue) {
  using namespace std::chrono;
  setenv("TZ", "UTC", 1);
  tzset();
  const system_clock::time_point base{seconds(1700000000)};
  EXPECT_EQ(common::local_rfc3339(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(common::local_rfc3339(base + milliseconds(42)), "2023-11-14T22:13:20.042+00:00");
  EXPECT_EQ(common::local_rfc3339(base + microseconds(42)), "2023-11-14T22:13:20.000042+00:00");
  EXPECT_EQ(common::local_rfc3339(base + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
  EXPECT_EQ(common::local_time_millis(base + milliseconds(42)), "22:13:20.042");
}

}  // namespace
