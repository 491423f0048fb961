/*
 * Checks the cover that, on the page text "1", pins the resource window over the monitor holding
 * its centre and, on any other text, restores it. Pure helpers come first: the filter that turns
 * "log:" messages into escaped log text, the centre and monitor lookup, and the one-pixel in-place
 * check. CoverWorld then drives one Cover through did_receive, hold, leave and reset over the
 * fakes, and reads back the recorded window calls, the log lines and cover.state().
 */
#include "fokus/cover.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace {

using namespace fokus_test;
using fokus::cover::Frame;

// Repeats s n times; zero or a negative n gives an empty string.
std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Only bodies with the exact lower-case prefix "log:" give a value. The rest is cut to 200 code
// points before controls are escaped. In "cut before escaping", 199 letters and two line breaks
// make 201 code points; the cut drops one break, and the break that is left becomes a backslash
// and n.
TEST(CoverPageLog, OnlyLogMessagesAreLoggedCutAndEscaped) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  };
  // The bad-bytes body is two literals because \xffb would be read as one hex escape. The NUL case
  // passes length 10 because an embedded NUL would end a plain C string.
  const std::vector<Case> cases = {
      {"plain", "log:blur vis=visible focus=false fs=false", "blur vis=visible focus=false fs=false"},
      {"empty text", "log:", ""},
      {"too short to be one", "log", std::nullopt},
      {"cover on", "1", std::nullopt},
      {"upper case", "LOG:x", std::nullopt},
      {"200 characters stay", "log:" + times("a", 200), times("a", 200)},
      {"201 characters are cut", "log:" + times("a", 201), times("a", 200)},
      {"characters, not bytes", "log:" + times("ø", 250), times("ø", 200)},
      {"bad bytes become U+FFFD", "log:a\xff" "b", "a\uFFFDb"},
      {"line breaks cannot start a line of their own", "log:x\n[Guard] marker cleared (exit_app)\r\n",
       "x\\n[Guard] marker cleared (exit_app)\\r\\n"},
      {"tab", "log:a\tb", "a\\tb"},
      {"terminal escape", "log:\x1b[31mred", "\\x1b[31mred"},
      {"NUL, DEL and C1 controls", std::string("log:a\0b\x7f\xc2\x85", 10), "a\\x00b\\x7f\\u0085"},
      {"Unicode line and paragraph separators", "log:a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"cut before escaping", "log:" + times("a", 199) + "\n\n", times("a", 199) + "\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fokus::cover::page_log_text(c.body), c.want);
  }
}

// centre adds half the size, rounded down, to the position. A centre on the column where the right
// monitor starts belongs to that monitor. Position 1320 and width 1200 give 1320 + 600 = 1920, on
// the right. Position 1319 gives 1919, and width 1201 also halves to 600.
TEST(CoverGeometry, TheMonitorHoldingTheCentre) {
  const Monitor left{{0, 0}, {1920, 1080}}, right{{1920, 0}, {2560, 1440}}, above{{0, -1080}, {1920, 1080}};
  const std::vector<Monitor> all{left, right, above};
  struct Case {
    const char* name;
    Position pos;
    Size size;
    std::optional<Monitor> want;
  };
  const Case cases[] = {
      {"inside the left one", {100, 100}, {1200, 800}, left},
      {"straddling, centre on the right one", {1500, 100}, {1200, 800}, right},
      {"centre on the shared edge belongs to the right one", {1320, 0}, {1200, 800}, right},
      {"centre one pixel left of the edge", {1319, 0}, {1200, 800}, left},
      {"odd width halves down", {1319, 0}, {1201, 800}, left},
      {"above", {100, -900}, {1200, 800}, above},
      {"outside every monitor", {5000, 5000}, {100, 100}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fokus::cover::monitor_holding(fokus::cover::centre(c.pos, c.size), all), c.want);
  }
  // Sums stay inside 32 bits.
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // kMax - 10 + 2000 does not fit in 32 bits, so x saturates at kMax instead of wrapping; y is 10
  // / 2 = 5.
  EXPECT_EQ(fokus::cover::centre({kMax - 10, 0}, {4000, 10}), (Position{kMax, 5}));
  // This monitor's right edge lies past the 32-bit range, yet kMax - 1 counts as inside and kMax
  // as outside.
  const Monitor edge{{kMax - 100, 0}, {4000, 100}};
  EXPECT_EQ(fokus::cover::monitor_holding({kMax - 1, 50}, {edge}), edge);
  EXPECT_EQ(fokus::cover::monitor_holding({kMax, 50}, {edge}), std::nullopt);
}

// Position and size may each differ from the monitor by one pixel per axis; a difference of two on
// any single axis fails.
TEST(CoverGeometry, InPlaceWithinOnePixel) {
  const Monitor m{{0, 0}, {1920, 1080}};
  struct Case {
    Frame frame;
    bool want;
  };
  const Case cases[] = {
      {{{0, 0}, {1920, 1080}}, true},  {{{1, -1}, {1921, 1079}}, true}, {{{2, 0}, {1920, 1080}}, false},
      {{{0, -2}, {1920, 1080}}, false}, {{{0, 0}, {1918, 1080}}, false}, {{{0, 0}, {1920, 1082}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fokus::cover::in_place(c.frame, m), c.want)
        << c.frame.position.x << "," << c.frame.position.y << " " << c.frame.size.width << "x" << c.frame.size.height;
}

// A resource window on the left of two monitors, with a title bar, the main
// window and the clock beside it.
struct CoverWorld {
  // Ressurs has 1200x770 of content under a 30-pixel title bar, so its outer frame is 1200x800.
  // Its centre, at x 700, is on the left monitor, which is also the primary.
  CoverWorld() {
    windows.add("main", window_at(0, 0, 1920, 1080));
    windows.add("fokusklokke", window_at(1700, 900, 176, 133));
    FakeWindow& r = windows.add("Ressurs", window_at(100, 100, 1200, 770));
    r.title_bar = 30;
    windows.monitor_list = std::vector<Monitor>{kLeft, kRight};
    windows.primary = kLeft;
  }
  FakeWindow& ressurs() { return windows.at("Ressurs"); }
  std::vector<std::string> calls() const { return windows.calls_on("Ressurs"); }

  static constexpr Monitor kLeft{{0, 0}, {1920, 1080}};
  static constexpr Monitor kRight{{1920, 0}, {2560, 1440}};

  // Members are built in declaration order, so clock, timers, windows and log exist before cover
  // takes references to them; cover must stay last.
  FakeClock clock;
  FakeTimers timers{clock};
  FakeWindows windows;
  LogLines log;
  fokus::cover::Cover cover{{clock, timers, windows, log.sink()}};
};

class CoverTest : public ::testing::Test, public CoverWorld {};

// The saved frame is the content size, 1200x770, not the outer 1200x800; off relies on this to
// restore the window exactly.
TEST_F(CoverTest, OnPinsTheWindowToItsMonitorWithTheClockAbove) {
  cover.did_receive("1");
  EXPECT_EQ(windows.calls, (std::vector<std::string>{
                               "maximizable off @Ressurs", "minimizable off @Ressurs", "min 1920x1080 @Ressurs",
                               "max 1920x1080 @Ressurs", "position 0,0 @Ressurs", "size 1920x1080 @Ressurs",
                               "raise @fokusklokke", "focus @Ressurs"}));
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"[cover] minimise off (focus kept: true)", "[cover] on 1920x1080 @ 0,0"}));
  const auto s = cover.state();
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.applying);
  EXPECT_EQ(s.target, kLeft);
  EXPECT_EQ(s.saved, (Frame{{100, 100}, {1200, 770}}));
}

// Setting 1200x770 as content lets the fake add the title bar back, so the outer size returns to
// 1200x800. The minimum goes back to 1024x600 in logical units.
TEST_F(CoverTest, OffRestoresTheEarlierFrameExactlyDespiteTheTitleBar) {
  cover.did_receive("1");
  windows.calls.clear();
  log.lines.clear();
  cover.did_receive("0");
  EXPECT_EQ(calls(), (std::vector<std::string>{"max none", "min 1024x600 pt", "maximizable on", "minimizable on",
                                               "position 100,100", "size 1200x770", "focus"}));
  EXPECT_EQ(windows.calls_on("fokusklokke"), std::vector<std::string>{"raise"});
  EXPECT_EQ(log.lines, (std::vector<std::string>{"[cover] minimise on (focus kept: true)", "[cover] off"}));
  EXPECT_EQ(ressurs().content, (Size{1200, 770}));
  EXPECT_EQ(windows.outer_size("Ressurs"), (Size{1200, 800}));
  EXPECT_EQ(ressurs().position, (Position{100, 100}));
  EXPECT_TRUE(ressurs().maximizable);
  EXPECT_TRUE(ressurs().minimizable);
  EXPECT_EQ(ressurs().max_content, std::nullopt);
  EXPECT_EQ(cover.state().saved, std::nullopt);
  EXPECT_FALSE(cover.state().active);
}

TEST_F(CoverTest, RepeatedMessagesChangeNothingAndLogNothing) {
  cover.did_receive("0");
  EXPECT_TRUE(windows.calls.empty());
  cover.did_receive("1");
  windows.calls.clear();
  log.lines.clear();
  cover.did_receive("1");
  EXPECT_TRUE(windows.calls.empty());
  EXPECT_TRUE(log.lines.empty());
}

// Only the exact text "1" means on. "log" without its colon, and "1 " with a trailing space, count
// as off like every other text.
TEST_F(CoverTest, EveryOtherTextMeansOff) {
  for (const std::string text : {"0", "", "11", "2", "true", "1 ", "log"}) {
    SCOPED_TRACE("'" + text + "'");
    cover.did_receive("1");
    ASSERT_TRUE(cover.state().active);
    cover.did_receive(text);
    EXPECT_FALSE(cover.state().active);
  }
}

// The text goes to the log with the "[cover page] " prefix and its line break escaped, while the
// window and the covered state stay as they were.
TEST_F(CoverTest, LogMessagesOnlyLog) {
  cover.did_receive("1");
  windows.calls.clear();
  cover.did_receive("log:focus vis=visible\nfocus=true fs=true");
  EXPECT_EQ(log.lines.back(), "[cover page] focus vis=visible\\nfocus=true fs=true");
  EXPECT_TRUE(windows.calls.empty());
  EXPECT_TRUE(cover.state().active);
}

TEST_F(CoverTest, TheWindowCoversTheMonitorItsCentreIsOn) {
  ressurs().position = Position{1400, 200};  // centre at x 2000
  cover.did_receive("1");
  EXPECT_EQ(cover.state().target, kRight);
  EXPECT_TRUE(log.has("[cover] on 2560x1440 @ 1920,0"));
  EXPECT_EQ(ressurs().position, (Position{1920, 0}));
  EXPECT_EQ(ressurs().content, (Size{2560, 1440}));
}

TEST_F(CoverTest, ACentreOutsideEveryMonitorCoversThePrimaryOne) {
  ressurs().position = Position{-5000, -5000};
  windows.primary = kRight;
  cover.did_receive("1");
  EXPECT_EQ(cover.state().target, kRight);
}

// Each case arranges a fresh CoverWorld, so what it removes stays local to that case. Resetting
// content hides both the outer and the content size. In every case the message is dropped whole:
// no call, no log line, and the cover stays off.
TEST_F(CoverTest, NoWindowNoGeometryOrNoMonitorIgnoresTheMessage) {
  struct Case {
    const char* name;
    std::function<void(CoverWorld&)> arrange;
  };
  const Case cases[] = {
      {"no resource window", [](CoverWorld& t) { t.windows.windows.erase("Ressurs"); }},
      {"position unreadable", [](CoverWorld& t) { t.ressurs().position.reset(); }},
      {"size unreadable", [](CoverWorld& t) { t.ressurs().content.reset(); }},
      {"monitor list unreadable", [](CoverWorld& t) { t.windows.monitor_list.reset(); }},
      {"outside every monitor, no primary",
       [](CoverWorld& t) {
         t.ressurs().position = Position{9000, 9000};
         t.windows.primary.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoverWorld t;
    c.arrange(t);
    t.cover.did_receive("1");
    EXPECT_FALSE(t.cover.state().active);
    EXPECT_TRUE(t.windows.calls.empty());
    EXPECT_TRUE(t.log.lines.empty());
  }
}

// hold pins only a window that is two or more pixels off, repeating just the four frame calls and
// the clock raise, with no log line. The first case has an outer height of 1110 with the title bar
// yet stays put, so the check uses the content size.
TEST_F(CoverTest, HoldPinsBackOnlyAMoveOfTwoPixelsOrMore) {
  cover.did_receive("1");
  struct Case {
    const char* name;
    Position pos;
    Size content;
    bool pinned;
  };
  const Case cases[] = {
      {"in place, title bar and all", {0, 0}, {1920, 1080}, false},
      {"one pixel off each way", {1, -1}, {1919, 1081}, false},
      {"two pixels right", {2, 0}, {1920, 1080}, true},
      {"two pixels narrower", {0, 0}, {1918, 1080}, true},
      {"moved to the other monitor", {1920, 0}, {1920, 1080}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ressurs().position = c.pos;
    ressurs().content = c.content;
    windows.calls.clear();
    log.lines.clear();
    cover.hold();
    if (c.pinned) {
      EXPECT_EQ(calls(),
                (std::vector<std::string>{"min 1920x1080", "max 1920x1080", "position 0,0", "size 1920x1080"}));
      EXPECT_EQ(windows.calls_on("fokusklokke"), std::vector<std::string>{"raise"});
      EXPECT_EQ(ressurs().position, (Position{0, 0}));
    } else {
      EXPECT_TRUE(windows.calls.empty());
    }
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(cover.state().applying);
  }
  ressurs().position.reset();  // unreadable: pinned again
  windows.calls.clear();
  cover.hold();
  EXPECT_EQ(calls().size(), 4u);
}

// on_change runs hold inside every change the cover makes, as a move event would. The totals show
// nothing was pinned extra: 7 calls on Ressurs for on (the eight-call sequence less the clock
// raise) and 7 more for off.
TEST_F(CoverTest, HoldStandsBackWhileTheCoverMovesTheWindowItself) {
  int holds = 0, depth = 0;
  // The window reports every change back at once, as a move event would. A hold
  // that pinned the window while the cover did would come back here again.
  windows.on_change = [&](const std::string& label) {
    if (label != "Ressurs") return;
    ++holds;
    // Stopping at two nested holds keeps a hold that keeps pinning from recursing without end; the
    // call totals below catch a single extra pin.
    if (depth > 1) return ADD_FAILURE() << "hold pinned the window inside a change the shell made";
    ++depth;
    cover.hold();
    --depth;
  };
  cover.did_receive("1");
  EXPECT_GT(holds, 0);
  EXPECT_EQ(calls().size(), 7u);  // nothing pinned twice
  cover.did_receive("0");
  EXPECT_EQ(calls().size(), 14u);
}

TEST_F(CoverTest, HoldDoesNothingWhileUncovered) {
  ressurs().position = Position{500, 500};
  cover.hold();
  cover.did_receive("1");
  cover.did_receive("0");
  windows.calls.clear();
  cover.hold();
  EXPECT_TRUE(windows.calls.empty());
}

// With content_unreadable, the outer size still finds the monitor, so covering works but nothing
// is saved. Off then resets the limits, maximise, minimise and focus, and skips position, size and
// the clock raise.
TEST_F(CoverTest, WithoutASavedFrameOffRestoresEverythingButTheFrame) {
  ressurs().content_unreadable = true;  // the outer frame still finds the monitor
  cover.did_receive("1");
  ASSERT_TRUE(cover.state().active);
  EXPECT_EQ(cover.state().saved, std::nullopt);
  windows.calls.clear();
  cover.did_receive("0");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"max none", "min 1024x600 pt", "maximizable on", "minimizable on", "focus"}));
  EXPECT_TRUE(windows.calls_on("fokusklokke").empty());
  EXPECT_EQ(ressurs().position, (Position{0, 0}));
  EXPECT_EQ(ressurs().content, (Size{1920, 1080}));
  EXPECT_EQ(ressurs().min_content, (Size{1024, 600}));
  EXPECT_TRUE(log.has("[cover] off"));
}

// leave forgets the state and the target without any call on the missing window.
TEST_F(CoverTest, OffWithTheWindowGoneForgetsTheCover) {
  cover.did_receive("1");
  windows.windows.erase("Ressurs");
  windows.calls.clear();
  cover.leave();
  EXPECT_FALSE(cover.state().active);
  EXPECT_EQ(cover.state().target, std::nullopt);
  EXPECT_TRUE(windows.calls.empty());
}

// reset leaves the window over the monitor, so the next "1" saves that covering frame as the one
// to return to.
TEST_F(CoverTest, ResetForgetsWithoutTouchingTheWindow) {
  cover.did_receive("1");
  windows.calls.clear();
  log.lines.clear();
  cover.reset();
  const auto s = cover.state();
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.applying);
  EXPECT_EQ(s.saved, std::nullopt);
  EXPECT_EQ(s.target, std::nullopt);
  EXPECT_TRUE(windows.calls.empty());
  EXPECT_TRUE(log.lines.empty());
  cover.did_receive("1");  // covers again from the window's present frame
  EXPECT_EQ(cover.state().saved, (Frame{{0, 0}, {1920, 1080}}));
}

// set_minimizable gives no answer without a native handle, so no minimise line is logged, yet the
// cover still turns on. When it does answer, "focus kept" shows the value it returned.
TEST_F(CoverTest, AWindowWithoutANativeHandleLogsNoMinimiseLine) {
  ressurs().native = false;
  cover.did_receive("1");
  EXPECT_EQ(log.lines, std::vector<std::string>{"[cover] on 1920x1080 @ 0,0"});
  EXPECT_TRUE(cover.state().active);
  windows.minimize_keeps_focus = false;
  ressurs().native = true;
  log.lines.clear();
  cover.did_receive("0");
  EXPECT_EQ(log.lines.front(), "[cover] minimise on (focus kept: false)");
}

}  // namespace
