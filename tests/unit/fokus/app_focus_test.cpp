/*
 * Tests the debounced tracking of whether any of the shell's windows holds focus. Each focus
 * change is reported to the tracker, which rechecks the windows before it applies a loss. An
 * applied loss emits app-focus false to every window, hides the clock window, pauses the session
 * clock and raises the shared away count. A gain shows the clock again and emits true at once. A
 * teardown grace of 2500 ms lets losses apply without being counted, and the fake timers and clock
 * drive every wait, so each test advances them by hand to cross the checks.
 */
#include "fokus/app_focus.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "fokus/fokus.h"

namespace {

using namespace fokus_test;
using nlohmann::json;

// The shell's windows as the focus events describe them; the tests move the
// focus by hand and report each change the way the window events would.
class AppFocusTest : public ::testing::Test, public SessionWorld {
 public:
  // Only main starts focused, which matches the tracker's starting state of focused; the other two
  // windows are targets for moves inside the shell.
  AppFocusTest() {
    windows.add("main", window_at(0, 0, 1440, 900)).focused = true;
    windows.add("Ordnett", window_at(0, 0, 800, 600));
    windows.add("Ressurs", window_at(0, 0, 1200, 800));
  }

  // Focus leaves `from` for `to` (empty: another application); both events reported.
  void move_focus(const std::string& from, const std::string& to) {
    // The loss is reported before the gain, as window events arrive, so the tracker sees a moment
    // with no window focused and must recheck before applying anything.
    windows.at(from).focused = false;
    tracker.note_change(false);
    if (!to.empty()) {
      windows.at(to).focused = true;
      tracker.note_change(true);
    }
  }
  // Reports only a gain, for a return after focus was with another application.
  void come_back(const std::string& to) {
    windows.at(to).focused = true;
    tracker.note_change(true);
  }
  // Checks that each app-focus event went to every window (target "*") and keeps only its payload.
  std::vector<json> focus_events() const {
    std::vector<json> out;
    for (const auto& e : windows.emitted)
      if (e.event == "app-focus") {
        EXPECT_EQ(e.target, "*");
        out.push_back(e.payload);
      }
    return out;
  }
  // Needs a started session, since it reads elapsedMs from the clock state.
  std::uint64_t elapsed() { return (*session.fokus_clock_state())["elapsedMs"]; }

  // Built from the fakes SessionWorld holds, so it reports into the same away counter the tests
  // read.
  fokus::app_focus::Tracker tracker{deps, session, away};
};

TEST_F(AppFocusTest, ALossThatLastsIsAppliedAfterThreeQuartersOfASecondAndCounted) {
  session.fokus_clock_start(20, std::nullopt);
  // Clearing the start's calls leaves only what the applied loss does, in its order: the hide
  // comes before the emit.
  windows.calls.clear();
  move_focus("main", "");
  // 749 ms is one short of the 750 ms debounce, so nothing is applied yet.
  timers.advance(749ms);
  EXPECT_TRUE(focus_events().empty());
  EXPECT_EQ(away.load(), 0u);
  timers.advance(1ms);
  EXPECT_EQ(focus_events(), std::vector<json>{false});
  EXPECT_EQ(away.load(), 1u);
  EXPECT_FALSE(windows.at("fokusklokke").visible);
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"hide @fokusklokke", "emit app-focus"}));
  EXPECT_EQ(log.lines.back(), "[app-focus] now focused=false");
  EXPECT_EQ((*session.fokus_clock_state())["awayCount"], 1);

  timers.advance(1250ms);  // away for 2 s in all
  come_back("main");
  EXPECT_EQ(focus_events(), (std::vector<json>{false, true}));
  EXPECT_TRUE(windows.at("fokusklokke").visible);
  EXPECT_EQ(log.lines.back(), "[app-focus] now focused=true");
  // The return is not a departure, so the count stays at one.
  EXPECT_EQ(away.load(), 1u);
}

TEST_F(AppFocusTest, LeavingForTenSecondsCountsOnlyTheDebounceOfIt) {
  session.fokus_clock_start(20, std::nullopt);
  timers.advance(5s);
  move_focus("main", "");
  timers.advance(10s);
  come_back("main");
  // 5 s before leaving plus the 750 ms until the loss was applied gives 5000 + 750 = 5750; the 10
  // s away are not counted, and the clock runs again after the return.
  EXPECT_EQ(elapsed(), 5750u);
  timers.advance(1s);
  EXPECT_EQ(elapsed(), 6750u);
}

TEST_F(AppFocusTest, ShortAbsencesAndMovesBetweenShellWindowsApplyNothing) {
  struct Case {
    const char* name;
    std::function<void(AppFocusTest&)> steps;
  };
  const Case cases[] = {
      {"back within 250 ms",
       [](AppFocusTest& t) {
         t.move_focus("main", "");
         t.timers.advance(200ms);
         t.come_back("main");
       }},
      {"main to the dictionary window",
       [](AppFocusTest& t) { t.move_focus("main", "Ordnett"); }},
      {"main to the resource window, the gain reported a little late",
       [](AppFocusTest& t) {
         t.move_focus("main", "");
         t.timers.advance(100ms);
         t.come_back("Ressurs");
       }},
      {"another window already focused at the first check, no event",
       [](AppFocusTest& t) {
         t.move_focus("main", "");
         // Focus moves with no gain reported, so only the tracker's own recheck of the windows can
         // see it.
         t.windows.at("Ordnett").focused = true;
       }},
      {"focus back before the second check without any event",
       [](AppFocusTest& t) {
         t.move_focus("main", "");
         t.timers.advance(400ms);
         // The return is silent too; the check at 750 ms finds main focused and applies nothing.
         t.windows.at("main").focused = true;
       }},
      {"gone at the second check, then a newer gain",
       [](AppFocusTest& t) {
         t.move_focus("main", "");
         t.timers.advance(700ms);
         t.come_back("main");
       }},
  };
  // All cases share one fixture, so each waits 2 s past every check and then puts the focus back
  // on main alone before the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.steps(*this);
    timers.advance(2s);
    EXPECT_TRUE(focus_events().empty());
    EXPECT_EQ(away.load(), 0u);
    EXPECT_TRUE(tracker.last_applied());
    EXPECT_TRUE(log.lines.empty());
    for (auto& [label, w] : windows.windows) w.focused = label == "main";
  }
}

TEST_F(AppFocusTest, ANewerEventCancelsEveryPendingCheck) {
  move_focus("main", "");
  timers.advance(300ms);  // first check passed, second pending
  // The gain cancels the pending second check; otherwise that check, 450 ms into the new loss,
  // would find no window focused and fire early.
  come_back("main");
  move_focus("main", "");  // a new loss starts its own 750 ms
  timers.advance(700ms);
  EXPECT_TRUE(focus_events().empty());
  timers.advance(50ms);
  EXPECT_EQ(focus_events(), std::vector<json>{false});
  EXPECT_EQ(away.load(), 1u);
}

TEST_F(AppFocusTest, ALossInsideTheClosingGraceIsAppliedButNotCounted) {
  session.fokus_clock_start(20, std::nullopt);
  // The grace ends 2500 ms after the wall clock's current millisecond.
  tracker.begin_teardown_grace();
  EXPECT_EQ(tracker.teardown_until_ms(), fokus::unix_ms(clock.wall_now()) + 2500);
  move_focus("main", "");
  timers.advance(750ms);
  EXPECT_EQ(focus_events(), std::vector<json>{false});
  // Inside the grace the loss still hides and pauses the clock, but the away count stays at zero.
  EXPECT_EQ(away.load(), 0u);
  EXPECT_EQ(log.count("[app-focus] loss inside teardown grace — state applied, not counted"), 1u);
  EXPECT_FALSE(windows.at("fokusklokke").visible);
  const auto paused = elapsed();
  timers.advance(1s);
  EXPECT_EQ(elapsed(), paused);

  // Every loss applied inside the grace says so, even one that changes nothing.
  tracker.apply(false);
  EXPECT_EQ(log.count("[app-focus] loss inside teardown grace — state applied, not counted"), 2u);
  EXPECT_EQ(focus_events().size(), 1u);

  come_back("main");
  timers.advance(1s);  // the grace has run out
  move_focus("main", "");
  timers.advance(750ms);
  // Outside the grace the same loss counts again.
  EXPECT_EQ(away.load(), 1u);
}

TEST_F(AppFocusTest, TheGraceEndsAtItsMillisecond) {
  tracker.begin_teardown_grace();
  // At 2499 ms the loss is still inside the grace and at 2500 ms it is not: the grace covers only
  // times before its end.
  clock.advance(2499ms);
  tracker.apply(false);
  EXPECT_EQ(away.load(), 0u);
  tracker.apply(true);
  clock.advance(1ms);
  tracker.apply(false);
  EXPECT_EQ(away.load(), 1u);
}

TEST_F(AppFocusTest, AWallClockBeforeTheEpochLiesInsideAnyGrace) {
  // unix_ms gives 0 for any time before the epoch, so the grace ends at 2500 and a wall time an
  // hour before the epoch still reads 0, inside it.
  clock.wall = std::chrono::system_clock::time_point{} - 2h;
  EXPECT_EQ(fokus::unix_ms(clock.wall), 0u);
  tracker.begin_teardown_grace();
  EXPECT_EQ(tracker.teardown_until_ms(), 2500u);
  clock.wall += 1h;  // still before the epoch
  tracker.apply(false);
  EXPECT_EQ(away.load(), 0u);
}

TEST_F(AppFocusTest, RepeatedStatesApplyOnce) {
  // The tracker starts as focused, so a first true is a repeat and emits nothing.
  tracker.apply(true);
  EXPECT_TRUE(focus_events().empty());
  tracker.apply(false);
  tracker.apply(false);
  tracker.apply(true);
  tracker.apply(true);
  EXPECT_EQ(focus_events(), (std::vector<json>{false, true}));
  EXPECT_EQ(away.load(), 1u);
}

TEST_F(AppFocusTest, WithoutASessionLossesAreStillSentAndCountedUntilTheNextStart) {
  move_focus("main", "");
  timers.advance(750ms);
  EXPECT_EQ(focus_events(), std::vector<json>{false});
  EXPECT_EQ(away.load(), 1u);
  // With no session there is no clock window, so nothing is hidden or shown.
  EXPECT_TRUE(windows.calls_on("fokusklokke").empty());
  come_back("main");
  // Starting a session resets the away count the tracker raised.
  EXPECT_EQ((session.fokus_clock_start(20, std::nullopt))["awayCount"], 0);
}

TEST_F(AppFocusTest, TheClockWindowNeverCountsAsFocus) {
  session.fokus_clock_start(20, std::nullopt);
  // Only the clock window is focused, and it is left out of the check, so the answer is false; an
  // empty window set is false too.
  for (auto& [label, w] : windows.windows) w.focused = false;
  windows.at("fokusklokke").focused = true;
  EXPECT_FALSE(tracker.any_window_focused());
  windows.at("Ressurs").focused = true;
  EXPECT_TRUE(tracker.any_window_focused());
  windows.windows.clear();
  EXPECT_FALSE(tracker.any_window_focused());
}

TEST_F(AppFocusTest, AppHasFocusAnswersAtOnceWhileTheEventWaits) {
  // any_window_focused reads the windows directly, while the event still waits out the debounce.
  move_focus("main", "");
  EXPECT_FALSE(tracker.any_window_focused());
  EXPECT_TRUE(focus_events().empty());
}

// As the shell holds them: the departures the tracking counts are the ones the
// session reports, and a start or stop resets both.
TEST(FokusTogether, TheSessionReportsTheTrackersDepartures) {
  // The real Fokus wires the tracker and the session to one away counter, and a stop sets it back
  // to zero.
  FakeClock clock;
  FakeTimers timers{clock};
  FakeWindows windows;
  FakeMarker marker;
  LogLines log;
  fokus::Fokus fokus{{clock, timers, windows, log.sink()}, marker};
  windows.add("main", window_at(0, 0, 1440, 900));
  fokus.session.fokus_clock_start(20, std::nullopt);
  fokus.app_focus.note_change(false);
  timers.advance(750ms);
  EXPECT_EQ((*fokus.session.fokus_clock_state())["awayCount"], 1);
  fokus.session.fokus_clock_stop();
  EXPECT_EQ(fokus.away_count.load(), 0u);
}

}  // namespace
