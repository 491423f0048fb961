#include "common/debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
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
  void set_mtime(std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct utimbuf ub{static_cast<time_t>(secs), static_cast<time_t>(secs)};
    ASSERT_EQ(utime((dir_ / "ostrelin-debug.log").c_str(), &ub), 0);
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
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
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
