/*
 * Tests the placement and lifetime of the floating clock window labelled fokusklokke. Placement
 * works in logical points: the host rectangle is the main window's outer frame divided by a usable
 * scale factor, or a 1440×900 default, and every position is clamped to keep a 16-point margin
 * inside it. On hosts too small for the 176×133 clock the far bound wins, and after it the host's
 * own edge. create builds the window, turns focus off and, given a native handle, raises it and
 * makes it sticky; the move, follow, strip, keep-above and destroy helpers then act only on an
 * existing clock.
 */
#include "fokus/clock_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes.h"

namespace {

using namespace fokus_test;
using fokus::window::Rect;
namespace clock = fokus::window::clock;

// The clock's size in points, 176 by 133 as the built window shows; the clamp cases below are
// worked from it.
constexpr double kW = fokus::window::kClockWidth, kH = fokus::window::kClockHeight;

TEST(ClampToHost, KeepsTheMarginAndLetsTheFarBoundWinOnSmallHosts) {
  struct Case {
    const char* name;
    Rect host;
    double x, y;
    Point want;
  };
  // On this host the far bounds are 1440 − 176 − 16 = 1248 and 900 − 133 − 16 = 751.
  const Rect big{0, 0, 1440, 900};
  // On a host 200 wide at x 10 the near bound is 26 but the far bound is 10 + 200 − 176 − 16 = 18,
  // so 18 wins; at 150 wide the far bound is −32 and the result falls back to the host's left
  // edge, 10.
  const Case cases[] = {
      {"inside stays", big, 500, 400, {500, 400}},
      {"top-left corner", big, 0, 0, {16, 16}},
      {"far beyond bottom-right", big, 5000, 5000, {1248, 751}},
      {"negative x", big, -50, 10, {16, 16}},
      {"exactly on the bounds", big, 1248, 751, {1248, 751}},
      {"offset host", {100, 50, 1280, 800}, 0, 2000, {116, 701}},
      {"host 200 wide: the right bound wins", {10, 0, 200, 900}, 0, 400, {18, 400}},
      {"host 200 wide, far right", {10, 0, 200, 900}, 900, 400, {18, 400}},
      {"host 150 wide: its left edge", {10, 0, 150, 900}, 500, 400, {10, 400}},
      {"host 208 wide: both margins just fit", {0, 0, 208, 900}, 0, 400, {16, 400}},
      {"host 100 high: its top edge", {0, 20, 1440, 100}, 30, 300, {30, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fokus::window::clamp_to_host(c.host, c.x, c.y, kW, kH), c.want);
  }
}

// tuple_number always keeps a decimal part, as the host and size tuples in the log do, while
// plain_number drops a zero fraction; neither switches to exponent form for 1e21.
TEST(ClockNumbers, TupleMembersAlwaysShowADecimalPart) {
  const std::tuple<double, const char*, const char*> cases[] = {
      {1440, "1440.0", "1440"}, {0, "0.0", "0"},         {1188.5, "1188.5", "1188.5"},
      {-16, "-16.0", "-16"},    {0.25, "0.25", "0.25"}, {1e21, "1000000000000000000000.0", "1000000000000000000000"}};
  for (const auto& [v, tuple, plain] : cases) {
    EXPECT_EQ(fokus::window::tuple_number(v), tuple);
    EXPECT_EQ(fokus::window::plain_number(v), plain);
  }
}

// Missing, zero, negative, NaN and infinite factors all become 1, so placement never divides by
// them.
TEST(ClockNumbers, AFactorThatIsNotPositiveAndFiniteCountsAsOne) {
  const std::pair<std::optional<double>, double> cases[] = {
      {2.0, 2.0},  {1.5, 1.5}, {std::nullopt, 1.0}, {0.0, 1.0}, {-2.0, 1.0},
      {std::numeric_limits<double>::quiet_NaN(), 1.0}, {std::numeric_limits<double>::infinity(), 1.0}};
  for (const auto& [given, used] : cases) EXPECT_EQ(fokus::window::usable_factor(given), used);
}

class ClockWindowTest : public ::testing::Test {
 protected:
  FakeWindows windows;
  LogLines log;
  bool create() { return clock::create(windows, log.sink(), "ostrelin://klokke"); }
  FakeWindow& clock_window() { return windows.at("fokusklokke"); }
};

TEST_F(ClockWindowTest, FirstPlaceIsTheMainWindowsBottomRightCorner) {
  struct Case {
    const char* name;
    std::optional<FakeWindow> main;
    Point want;
    std::string host;
  };
  // A 2880×1800 frame at (200, 100) with factor 2 gives the host (100, 50, 1440, 900), so the
  // clock goes to 100 + 1440 − 192 = 1348 and 50 + 900 − 149 = 801.
  FakeWindow hidpi = window_at(200, 100, 2880, 1800);
  hidpi.scale = 2.0;
  FakeWindow bad_factor = window_at(100, 50, 1280, 800);
  bad_factor.scale = 0.0;
  // With no readable position the main window is ignored and the default host is used.
  FakeWindow unreadable = window_at(100, 50, 1280, 800);
  unreadable.position.reset();
  // A 770-high inner area plus a 30-point title bar makes an outer frame 800 high, and placement
  // uses the outer frame.
  FakeWindow titled = window_at(100, 50, 1280, 770);
  titled.title_bar = 30;  // the outer frame counts
  const Case cases[] = {
      {"no main window", std::nullopt, {1248, 751}, "(0.0, 0.0, 1440.0, 900.0)"},
      {"main at the origin", window_at(0, 0, 1440, 900), {1248, 751}, "(0.0, 0.0, 1440.0, 900.0)"},
      {"main offset", window_at(100, 50, 1280, 800), {1188, 701}, "(100.0, 50.0, 1280.0, 800.0)"},
      {"outer frame with a title bar", titled, {1188, 701}, "(100.0, 50.0, 1280.0, 800.0)"},
      {"scale factor 2", hidpi, {1348, 801}, "(100.0, 50.0, 1440.0, 900.0)"},
      {"bad scale factor", bad_factor, {1188, 701}, "(100.0, 50.0, 1280.0, 800.0)"},
      {"main frame unreadable", unreadable, {1248, 751}, "(0.0, 0.0, 1440.0, 900.0)"},
      {"host smaller than the clock", window_at(10, 20, 100, 100), {10, 20}, "(10.0, 20.0, 100.0, 100.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh fakes and an empty log, since create does nothing when the clock
    // already exists.
    windows = FakeWindows{};
    log.lines.clear();
    if (c.main) windows.add("main", *c.main);
    ASSERT_TRUE(create());
    ASSERT_EQ(windows.built.size(), 1u);
    EXPECT_EQ(windows.built[0].position, c.want);
    EXPECT_EQ(windows.built[0].width, 176);
    EXPECT_EQ(windows.built[0].height, 133);
    EXPECT_EQ(windows.built[0].label, "fokusklokke");
    ASSERT_FALSE(log.lines.empty());
    // The position is logged with plain_number, without decimal parts, while host and size use the
    // tuple form.
    const std::string pos = fokus::window::plain_number(c.want.x) + "," + fokus::window::plain_number(c.want.y);
    EXPECT_EQ(log.lines[0], "[fokus] clock window: host=" + c.host + " pos=(" + pos +
                                ") size=(176.0, 133.0) url=ostrelin://klokke");
  }
}

TEST_F(ClockWindowTest, CreateLogsItsStepsAndMakesTheClockUnfocusableAndAboveAll) {
  ASSERT_TRUE(create());
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "[fokus] clock window: host=(0.0, 0.0, 1440.0, 900.0) pos=(1248,751) size=(176.0, 133.0) "
                           "url=ostrelin://klokke",
                           "[fokus] clock: calling build() at ostrelin://klokke",
                           "[fokus] native clock window built and shown"}));
  // The two window-manager steps, raise and sticky, come only after the clock has been made
  // unfocusable.
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"build @fokusklokke", "focusable off @fokusklokke",
                                                     "raise @fokusklokke", "sticky @fokusklokke"}));
  EXPECT_FALSE(clock_window().focusable);
}

TEST_F(ClockWindowTest, CreateWhenTheClockExistsLeavesItAlone) {
  ASSERT_TRUE(create());
  // The moved position survives: a second create returns true without any call or log.
  clock_window().position = Position{40, 40};
  windows.calls.clear();
  log.lines.clear();
  EXPECT_TRUE(create());
  EXPECT_TRUE(windows.calls.empty());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(clock_window().position, (Position{40, 40}));
}

TEST_F(ClockWindowTest, FailuresLeaveNoClockWindow) {
  {
    SCOPED_TRACE("url without a scheme");
    // A URL with no scheme fails to parse, so build is never reached.
    EXPECT_FALSE(clock::create(windows, log.sink(), "klokke"));
    EXPECT_TRUE(log.has("[fokus] clock: url does not parse (relative URL without a base)"));
    EXPECT_FALSE(log.has("[fokus] clock: calling build() at klokke"));
  }
  {
    SCOPED_TRACE("build fails");
    windows.build_error = "no display";
    EXPECT_FALSE(create());
    EXPECT_TRUE(log.has("[fokus] clock build() FAILED: no display"));
    windows.build_error.reset();
  }
  {
    SCOPED_TRACE("focusability cannot be switched off");
    // When focusability cannot be turned off the built window is closed again rather than left
    // focusable.
    windows.focusable_error = "not supported";
    EXPECT_FALSE(create());
    EXPECT_TRUE(log.has("[fokus] clock set_focusable(false) failed: not supported"));
    EXPECT_EQ(windows.calls.back(), "close @fokusklokke");
  }
  // After all three failures no clock window remains and the success line was never logged.
  EXPECT_FALSE(windows.has_window("fokusklokke"));
  EXPECT_FALSE(log.has("[fokus] native clock window built and shown"));
}

TEST_F(ClockWindowTest, WithoutANativeHandleTheClockIsBuiltAllTheSame) {
  // Without a native handle, raise and sticky are skipped and keep_above adds no call, yet create
  // still succeeds.
  windows.build_native = false;
  ASSERT_TRUE(create());
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"build @fokusklokke", "focusable off @fokusklokke"}));
  EXPECT_TRUE(log.has("[fokus] native clock window built and shown"));
  clock::keep_above(windows);
  EXPECT_EQ(windows.calls.size(), 2u);
}

TEST_F(ClockWindowTest, MoveToIsAnOffsetFromTheMainWindowClamped) {
  windows.add("main", window_at(200, 100, 2000, 1200)).scale = 2.0;  // host (100, 50, 1000, 600)
  ASSERT_TRUE(create());
  struct Case {
    double x, y;
    Position want;  // physical: the clock shares the main window's factor here
  };
  // The fake stores physical pixels; with the clock at factor 2 each point becomes two pixels.
  clock_window().scale = 2.0;
  const Case cases[] = {
      {0, 0, {232, 132}},        // host + 16
      {300, 200, {800, 500}},    // (100 + 300, 50 + 200) points
      {5000, 5000, {1816, 1002}}, // (100 + 1000 - 176 - 16, 50 + 600 - 133 - 16) points
      {-50, 10, {232, 132}},
  };
  // Clamping comes before scaling: the offset (0, 0) lands at the host origin (100, 50), is raised
  // to the margin (116, 66) and is written as (232, 132).
  for (const auto& c : cases) {
    clock::move_to(windows, c.x, c.y);
    EXPECT_EQ(clock_window().position, c.want) << c.x << "," << c.y;
  }
}

TEST_F(ClockWindowTest, MoveToAndFollowNeedBothWindowsAndAKnownHost) {
  // First with no main window, then with one whose position cannot be read, neither helper has a
  // host, so the clock stays at (5, 5).
  ASSERT_TRUE(create());  // no main window
  clock_window().position = Position{5, 5};
  clock::move_to(windows, 0, 0);
  clock::follow_host(windows);
  windows.add("main", window_at(0, 0, 1440, 900)).position.reset();
  clock::move_to(windows, 0, 0);
  clock::follow_host(windows);
  EXPECT_EQ(clock_window().position, (Position{5, 5}));
}

TEST_F(ClockWindowTest, FollowHostPullsTheClockBackOnlyWhenItLeftTheMargins) {
  windows.add("main", window_at(0, 0, 1440, 900));
  ASSERT_TRUE(create());
  // With main moved to x 200 the host spans 200 to 1640, and 500 still lies between the bounds 216
  // and 1448.
  clock_window().position = Position{500, 400};
  windows.at("main").position = Position{200, 0};  // moved right by 200
  windows.calls.clear();
  clock::follow_host(windows);
  EXPECT_EQ(clock_window().position, (Position{500, 400}));
  EXPECT_EQ(windows.calls, std::vector<std::string>{"position 500,400 pt @fokusklokke"});  // set again all the same

  // At x 600 the near bound is 616, so the clock is pulled right to it.
  windows.at("main").position = Position{600, 0};
  clock::follow_host(windows);
  EXPECT_EQ(clock_window().position, (Position{616, 400}));

  // An unreadable clock position makes follow_host do nothing at all.
  clock_window().position.reset();
  windows.calls.clear();
  clock::follow_host(windows);
  EXPECT_TRUE(windows.calls.empty());
}

TEST_F(ClockWindowTest, StripPushesAnOverlappingClockBelowIt) {
  ASSERT_TRUE(create());
  struct Case {
    const char* name;
    Position clock;
    Rect strip;
    Position want;
  };
  // The clock moves to the strip's bottom, y + height, only when the rectangles overlap; edges
  // that merely touch do not count. At x 825 the clock's right edge 1001 passes the strip's left
  // edge 1000, at 824 it only meets it, and at y 1 its bottom 134 passes 133, so it goes to 133 +
  // 40 = 173.
  const Case cases[] = {
      {"overlaps", {1248, 20}, {0, 0, 1440, 40}, {1248, 40}},
      {"far below", {1248, 751}, {0, 0, 1440, 40}, {1248, 751}},
      {"right of a narrower strip", {1264, 20}, {0, 0, 1088, 40}, {1264, 20}},
      {"touches the strip's bottom edge", {100, 40}, {0, 0, 1440, 40}, {100, 40}},
      {"touches the strip's left edge from the left", {824, 20}, {1000, 0, 400, 40}, {824, 20}},
      {"one point into the strip's left edge", {825, 20}, {1000, 0, 400, 40}, {825, 40}},
      {"above the strip", {100, 0}, {0, 133, 1440, 40}, {100, 0}},
      {"one point into the strip's top", {100, 1}, {0, 133, 1440, 40}, {100, 173}},
      {"not clamped to any host", {1248, 851}, {0, 800, 1440, 100}, {1248, 900}},
  };
  // The position is written exactly once, even when unchanged, and the pushed position is not
  // clamped to a host: 800 + 100 = 900 lies below the default host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_window().position = c.clock;
    windows.calls.clear();
    clock::apply_strip(windows, c.strip);
    EXPECT_EQ(clock_window().position, c.want);
    EXPECT_EQ(windows.calls.size(), 1u);  // set even when unchanged
  }
}

TEST_F(ClockWindowTest, StripReadsTheClockInPoints) {
  ASSERT_TRUE(create());
  // The physical (2496, 40) at factor 2 is (1248, 20) in points; it overlaps the 40-high strip,
  // moves to y 40 and is written back as 80 pixels.
  clock_window().scale = 2.0;
  clock_window().position = Position{2496, 40};  // (1248, 20) points
  clock::apply_strip(windows, {0, 0, 1440, 40});
  EXPECT_EQ(clock_window().position, (Position{2496, 80}));
}

TEST_F(ClockWindowTest, DestroyAndKeepAboveOnlyTouchAnExistingClock) {
  // Before create both calls find no clock and touch nothing.
  clock::destroy(windows);
  clock::keep_above(windows);
  EXPECT_TRUE(windows.calls.empty());
  ASSERT_TRUE(create());
  windows.calls.clear();
  clock::keep_above(windows);
  clock::destroy(windows);
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"raise @fokusklokke", "close @fokusklokke"}));
}

}  // namespace
