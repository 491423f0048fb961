/*
 * Exercises the focus-clock session against the fakes in SessionWorld: session, windows, clock,
 * timers, marker, log and away. Each TEST_F starts with one window named main and drives the
 * session through start, stop, extend, set_visible, set_labels, move and strip. Results are read
 * back through fokus_clock_state or from the events the fake windows recorded. Tests move time
 * only by advancing the fake clock or timers, and they expect exact millisecond values. The free
 * TESTs check the pure rules for goal minutes, mm:ss text and extended goals, and FokusSession's
 * time arithmetic, with no session running.
 */
#include "fokus/session.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "fakes.h"

namespace {

using namespace fokus_test;
using fokus::ClockLabels;
using nlohmann::json;

// The largest 32-bit minute count, used to check that goals and extensions saturate here instead
// of wrapping.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The fixture inherits the fake world, so tests use session, windows, clock, timers, marker, log
// and away as plain members.
class SessionTest : public ::testing::Test, public SessionWorld {
 protected:
  // Every test begins with a main window at 0,0 sized 1440x900, before any session exists.
  SessionTest() { windows.add("main", window_at(0, 0, 1440, 900)); }

  // Dereferences without checking ok(), so it may only be called while a session exists, after a
  // start and before a stop.
  json state() { return *session.fokus_clock_state(); }
  // Keeps only the clock-push events, so the counts below measure the push loop alone and ignore
  // any other emit.
  std::vector<Emitted> pushes() const {
    std::vector<Emitted> out;
    for (const auto& e : windows.emitted)
      if (e.event == "fokus-klokke") out.push_back(e);
    return out;
  }
};

// Zero and 2 to 19 become 20, 1 stays 1, and 20 or more is kept unchanged up to the 32-bit
// maximum. For example, asked 19 gives 20 and asked 21 gives 21.
TEST(FokusRules, GoalMinutes) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 20}, {1, 1}, {2, 20}, {19, 20}, {20, 20}, {21, 21}, {25, 25}, {1000, 1000}, {kU32Max, kU32Max}};
  // Streaming the asked value names the failing case in the gtest message.
  for (const auto& [asked, goal] : cases) EXPECT_EQ(fokus::goal_minutes(asked), goal) << asked;
}

// Milliseconds are floored to whole seconds: 1'138'500 ms is 1138 s, which is 18 min 58 s, so
// "18:58". Minutes are padded to two digits but are never capped, so 6'000'000 ms gives "100:00".
TEST(FokusRules, MinutesAndSecondsRoundDownAndWidenPastNinetyNine) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00:00"},         {999, "00:00"},        {1000, "00:01"},     {59'999, "00:59"},
      {60'000, "01:00"},    {1'138'500, "18:58"},  {3'599'999, "59:59"}, {5'999'999, "99:59"},
      {6'000'000, "100:00"}, {60'000'000'000, "1000000:00"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(fokus::minutes_seconds(ms), text) << ms;
}

// The cases fit this rule: the larger of the goal and the whole elapsed minutes, plus ten,
// saturating at the 32-bit maximum. For example, goal 20 after 25.5 min gives max(20,25)+10 = 35.
// Goal 20 after 20 min less 1 ms floors to 19 and gives 30. Goal 20 after exactly 21 min gives 31.
TEST(FokusRules, ExtendedGoalTakesTheWrittenMinutesAndSaturates) {
  struct Case {
    std::uint32_t goal;
    std::uint64_t elapsed_ms;
    std::uint32_t want;
  };
  // The last four cases cover saturation. kU32Max-10 plus 10 lands exactly on the maximum,
  // kU32Max-9 would overflow, and kU32Max elapsed minutes plus ten would also overflow.
  const Case cases[] = {
      {20, 5 * 60'000, 30},
      {20, 25 * 60'000 + 30'000, 35},
      {30, 5 * 60'000, 40},
      {20, 20 * 60'000 - 1, 30},
      {20, 21 * 60'000 - 1, 30},
      {20, 21 * 60'000, 31},
      {kU32Max - 10, 0, kU32Max},
      {kU32Max - 9, 0, kU32Max},
      {kU32Max, 0, kU32Max},
      {20, std::uint64_t{kU32Max} * 60'000, kU32Max},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fokus::extended_goal(c.goal, c.elapsed_ms), c.want) << c.goal << " after " << c.elapsed_ms << " ms";
}

// The answer's dump is compared byte for byte, so its keys must come out in byte order. The start
// answer alone carries draggable, and it has no labels yet. remainingMs is 25 × 60'000 =
// 1'500'000. "09:41" is the fake clock's hh_mm when no test has changed it.
TEST_F(SessionTest, StartAnswersTheNewStateWithKeysInByteOrder) {
  const json answer = session.fokus_clock_start(25, std::nullopt);
  EXPECT_EQ(answer.dump(),
            R"({"awayCount":0,"draggable":true,"durationMinutes":25,"elapsedMs":0,"elapsedText":"00:00",)"
            R"("expired":false,"native":true,"remainingMs":1500000,"remainingText":"25:00","startedLabel":"09:41"})");
  // The ClockLabels fields map, in order, to remaining, elapsed, newSession and goalReached. The
  // JSON shows them sorted by key.
  session.set_labels(ClockLabels{"Igjen", "Skrevet", "Ny {{time}}", "{{minutes}}"});
  EXPECT_EQ(state()["labels"].dump(),
            R"({"elapsed":"Skrevet","goalReached":"{{minutes}}","newSession":"Ny {{time}}","remaining":"Igjen"})");
  // A state differs from the start answer: it has labels but no draggable, and it still has ten
  // keys in byte order.
  std::vector<std::string> keys;
  const json s = state();
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"awayCount", "durationMinutes", "elapsedMs", "elapsedText", "expired",
                                            "labels", "native", "remainingMs", "remainingText", "startedLabel"}));
}

// Each marker call runs the hook, which records whether the session already counts as the holder
// at that exact moment.
TEST_F(SessionTest, StartSetsTheMarkerFirstAndBuildsTheClock) {
  std::vector<std::string> seen;
  // The writing phase asks holds_marker() before it removes the marker: it must
  // already say yes while the session writes it, and no once the stop lets go.
  marker.on_call = [&](const std::string& call) {
    seen.push_back(call + (session.holds_marker() ? " (held)" : " (free)"));
  };
  session.fokus_clock_start(0, std::nullopt);
  EXPECT_EQ(marker.calls, std::vector<std::string>{"set fokus_clock_start"});
  EXPECT_TRUE(session.holds_marker());
  // Exactly one clock window is built, with the clock URL. Later tests find it under the name
  // fokusklokke.
  ASSERT_EQ(windows.built.size(), 1u);
  EXPECT_EQ(windows.built[0].url, "ostrelin://klokke");
  EXPECT_TRUE(log.has("[fokus] native clock window created=true"));
  EXPECT_EQ(state()["durationMinutes"], 20);
  session.fokus_clock_stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"set fokus_clock_start (held)", "release fokus_clock_stop (free)"}));
}

// Window creation is made to fail. The session must still start and count.
TEST_F(SessionTest, WithoutAClockWindowTheSessionRunsAndSaysSo) {
  windows.build_error = "no display";
  const json answer = session.fokus_clock_start(20, std::nullopt);
  EXPECT_EQ(answer["native"], false);
  EXPECT_FALSE(answer.contains("draggable"));
  EXPECT_TRUE(log.has("[fokus] native clock window created=false"));
  // Counting runs without a clock window: one second advanced gives 1000 ms elapsed.
  clock.advance(1s);
  EXPECT_EQ(state()["elapsedMs"], 1000);
  EXPECT_EQ(state()["native"], true);  // only the start's answer says false
}

// Labels are trimmed. A goalReached text without {{minutes}} is dropped alone, while the other
// three are kept.
TEST_F(SessionTest, LabelsAreCleanedAndReplacedOnEveryStart) {
  session.fokus_clock_start(20, ClockLabels{" Igjen ", "Skrevet", "Ny økt {{time}}", "Mål nådd"});
  EXPECT_EQ(state()["labels"].dump(), R"({"elapsed":"Skrevet","newSession":"Ny økt {{time}}","remaining":"Igjen"})");
  // A newSession text without {{time}} drops the whole labels object from the state.
  session.fokus_clock_start(20, ClockLabels{"Igjen", "Skrevet", "no marker", std::nullopt});
  EXPECT_FALSE(state().contains("labels"));
  // Valid labels followed by a start with no labels leave none behind: each start replaces what
  // the previous one set.
  session.fokus_clock_start(20, ClockLabels{"Igjen", "Skrevet", "{{time}}", std::nullopt});
  session.fokus_clock_start(20, std::nullopt);
  EXPECT_FALSE(state().contains("labels"));
}

// Round one checks before any start and round two checks after a stop, so a stop must return
// everything to the pre-start answers. Both state and extend fail with "no session".
TEST_F(SessionTest, NoSessionBeforeAStartAndAfterAStop) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(session.current_state());
    ASSERT_FALSE(session.fokus_clock_state().ok());
    EXPECT_EQ(session.fokus_clock_state().error(), "no session");
    const auto extended = session.fokus_clock_extend();
    ASSERT_FALSE(extended.ok());
    EXPECT_EQ(extended.error(), "no session");
    session.fokus_clock_start(20, std::nullopt);
    EXPECT_TRUE(session.current_state());
    session.fokus_clock_stop();
  }
}

// Stop closes the clock window, resets away to 0 and releases the marker.
TEST_F(SessionTest, StopRunsEveryStepWithOrWithoutASession) {
  session.fokus_clock_start(20, ClockLabels{"A", "B", "{{time}}", std::nullopt});
  away = 3;
  session.fokus_clock_stop();
  EXPECT_FALSE(windows.has_window("fokusklokke"));
  EXPECT_EQ(away.load(), 0u);
  EXPECT_FALSE(session.holds_marker());
  away = 2;
  session.fokus_clock_stop();
  EXPECT_EQ(away.load(), 0u);
  EXPECT_EQ(marker.calls, (std::vector<std::string>{"set fokus_clock_start", "release fokus_clock_stop",
                                                    "release fokus_clock_stop"}));
  session.fokus_clock_start(20, std::nullopt);
  EXPECT_FALSE(state().contains("labels"));
}

// At 59,999 ms the remaining 1 ms still shows "00:00", because the text floors to whole seconds.
// At 60,000 ms the session expires.
TEST_F(SessionTest, AOneMinuteSessionExpiresAndKeepsCounting) {
  session.fokus_clock_start(1, std::nullopt);
  clock.advance(59'999ms);
  EXPECT_EQ(state()["expired"], false);
  EXPECT_EQ(state()["remainingMs"], 1);
  EXPECT_EQ(state()["remainingText"], "00:00");
  clock.advance(1ms);
  json s = state();
  EXPECT_EQ(s["expired"], true);
  EXPECT_EQ(s["remainingMs"], 0);
  EXPECT_EQ(s["remainingText"], "00:00");
  EXPECT_EQ(s["elapsedText"], "01:00");
  // After expiry, remainingMs stays clamped at 0 while elapsed keeps counting to "01:01".
  clock.advance(1s);
  s = state();
  EXPECT_EQ(s["elapsedText"], "01:01");
  EXPECT_EQ(s["remainingMs"], 0);
}

// Trace: 10 s counted, 10 s hidden and not counted, then 5 + 5 s counted, giving 20 s. The goal of
// 20:00 less 0:20 leaves "19:40". If the repeated true restarted the stretch, the first 5 s would
// be lost.
TEST_F(SessionTest, CountingPausesAndResumes) {
  session.fokus_clock_start(20, std::nullopt);
  clock.advance(10s);
  session.set_visible(false);
  session.set_visible(false);  // a second pause adds nothing
  clock.advance(10s);
  EXPECT_EQ(state()["elapsedMs"], 10'000);
  session.set_visible(true);
  clock.advance(5s);
  session.set_visible(true);  // the stretch goes on
  clock.advance(5s);
  EXPECT_EQ(state()["elapsedMs"], 20'000);
  EXPECT_EQ(state()["elapsedText"], "00:20");
  EXPECT_EQ(state()["remainingText"], "19:40");
}

// set_visible needs a session. Without one it must not create one.
TEST_F(SessionTest, SetVisibleWithoutASessionChangesNothing) {
  session.set_visible(false);
  session.set_visible(true);
  EXPECT_FALSE(session.current_state());
}

// After 25:30 on a 20-minute goal, extend gives max(20,25)+10 = 35. The remaining time is 35:00 −
// 25:30 = 9:30, and expired turns false again.
TEST_F(SessionTest, ExtendRaisesTheGoalFromWhatWasWritten) {
  session.fokus_clock_start(20, std::nullopt);
  clock.advance(25min + 30s);
  EXPECT_EQ(state()["expired"], true);
  const json a = *session.fokus_clock_extend();
  EXPECT_EQ(a["durationMinutes"], 35);
  EXPECT_EQ(a["expired"], false);
  EXPECT_EQ(a["remainingText"], "09:30");
  EXPECT_EQ(a["elapsedMs"], 1'530'000);  // counting untouched

  // A fresh start resets elapsed. At 5 min the goal of 20 dominates, giving 30, and a second
  // extend builds on 30, giving 40. Extend answers lack draggable, unlike start answers.
  session.fokus_clock_start(20, std::nullopt);
  clock.advance(5min);
  EXPECT_EQ((*session.fokus_clock_extend())["durationMinutes"], 30);
  EXPECT_EQ((*session.fokus_clock_extend())["durationMinutes"], 40);
  EXPECT_FALSE(session.fokus_clock_extend()->contains("draggable"));
}

// kU32Max−3 + 10 saturates to kU32Max. remainingMs, at kU32Max × 60'000, needs 64 bits.
TEST_F(SessionTest, ExtendingTheLargestGoalStaysAtTheLargestGoal) {
  session.fokus_clock_start(kU32Max - 3, std::nullopt);
  const json a = *session.fokus_clock_extend();
  EXPECT_EQ(a["durationMinutes"], kU32Max);
  EXPECT_EQ(a["expired"], false);
  EXPECT_EQ(a["remainingMs"], std::uint64_t{kU32Max} * 60'000);
}

TEST_F(SessionTest, ASecondStartReplacesTheSessionAndKeepsTheClockWhereItIs) {
  session.fokus_clock_start(20, std::nullopt);
  windows.at("fokusklokke").position = Position{300, 200};
  clock.advance(30s);
  away = 4;
  clock.hh_mm = "10:15";
  const json a = session.fokus_clock_start(45, std::nullopt);
  EXPECT_EQ(a["elapsedMs"], 0);
  EXPECT_EQ(a["awayCount"], 0);
  EXPECT_EQ(a["draggable"], true);
  EXPECT_EQ(a["startedLabel"], "10:15");
  EXPECT_EQ(a["durationMinutes"], 45);
  EXPECT_EQ(windows.built.size(), 1u);
  EXPECT_EQ(windows.at("fokusklokke").position, (Position{300, 200}));
}

// awayCount is taken from the shared away counter each time a state is described, not stored when
// the session starts.
TEST_F(SessionTest, AwayCountIsReadAtEachState) {
  session.fokus_clock_start(20, std::nullopt);
  away = 2;
  EXPECT_EQ(state()["awayCount"], 2);
}

// The first push comes 250 ms after the start and none comes at 249 ms. Pushes go only to the
// clock window and carry no draggable. After another 750 ms there are 4 pushes in all, the last at
// 1000 ms elapsed.
TEST_F(SessionTest, PushLoopFeedsOnlyTheClockEveryQuarterSecondUntilTheStop) {
  session.fokus_clock_start(20, std::nullopt);
  EXPECT_TRUE(session.pushing());
  timers.advance(249ms);
  EXPECT_TRUE(pushes().empty());
  timers.advance(1ms);
  ASSERT_EQ(pushes().size(), 1u);
  EXPECT_EQ(pushes()[0].target, "fokusklokke");
  EXPECT_EQ(pushes()[0].payload["elapsedMs"], 250);
  EXPECT_FALSE(pushes()[0].payload.contains("draggable"));
  timers.advance(750ms);
  ASSERT_EQ(pushes().size(), 4u);
  EXPECT_EQ(pushes()[3].payload["elapsedMs"], 1000);
  for (const auto& e : windows.emitted) EXPECT_EQ(e.target, "fokusklokke");

  // After a stop, the next tick pushes nothing and ends the loop: pushing() turns false and no
  // timer is left pending.
  session.fokus_clock_stop();
  timers.advance(250ms);
  EXPECT_FALSE(session.pushing());
  EXPECT_EQ(pushes().size(), 4u);
  EXPECT_EQ(timers.pending(), 0u);

  // A start after the loop has ended begins a new one.
  session.fokus_clock_start(20, std::nullopt);
  timers.advance(250ms);
  EXPECT_EQ(pushes().size(), 5u);
}

// A start while the loop runs adds no second loop. The single push at 250 ms already carries the
// new 30-minute goal.
TEST_F(SessionTest, OneLoopServesEverySessionStartedWhileItRuns) {
  session.fokus_clock_start(20, std::nullopt);
  timers.advance(100ms);
  session.fokus_clock_start(30, std::nullopt);
  timers.advance(150ms);
  ASSERT_EQ(pushes().size(), 1u);
  EXPECT_EQ(pushes()[0].payload["durationMinutes"], 30);
  // Stopped and started again before the loop looked: the same loop goes on.
  session.fokus_clock_stop();
  // A 1 s advance brings four more ticks, 5 pushes in all, and exactly one timer stays pending, so
  // the loop was never doubled.
  session.fokus_clock_start(40, std::nullopt);
  timers.advance(1s);
  EXPECT_EQ(pushes().size(), 5u);
  EXPECT_EQ(pushes().back().payload["durationMinutes"], 40);
  EXPECT_EQ(timers.pending(), 1u);
}

// Without a clock window, 500 ms still records two pushes and the loop stays alive.
TEST_F(SessionTest, PushesWithoutAClockWindowGoNowhereAndTheLoopGoesOn) {
  windows.build_error = "no display";
  session.fokus_clock_start(20, std::nullopt);
  timers.advance(500ms);
  EXPECT_EQ(pushes().size(), 2u);
  EXPECT_TRUE(session.pushing());
}

// move(0,0) is expected to place the clock at 16,16. After a 1440x40 strip at the top is reported,
// only y moves, to 40.
TEST_F(SessionTest, MoveAndStripReachTheClockWindow) {
  session.fokus_clock_start(20, std::nullopt);
  session.fokus_clock_move(0, 0);
  EXPECT_EQ(windows.at("fokusklokke").position, (Position{16, 16}));
  session.fokus_clock_panel_strip(0, 0, 1440, 40);
  EXPECT_EQ(windows.at("fokusklokke").position, (Position{16, 40}));
}

// session_time is measured from started_at. Elapsed is accumulated plus (session_time −
// running_since) when that is positive: 1000 + (3500 − 2000) = 2500.
TEST(FokusSessionTime, ElapsedIsAccumulatedPlusTheRunningStretch) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 5h;
  fokus::session::FokusSession s;
  s.started_at = t0;
  s.accumulated_ms = 1000;
  s.running_since_ms = 2000;
  EXPECT_EQ(s.session_time_ms(t0 + 3500ms), 3500u);
  EXPECT_EQ(s.elapsed_ms(t0 + 3500ms), 2500u);
  EXPECT_EQ(s.elapsed_ms(t0 + 1500ms), 1000u);  // a stretch that seems to begin later adds nothing
  EXPECT_EQ(s.elapsed_ms(t0 + std::chrono::microseconds(2'000'999)), 1000u);  // whole milliseconds, rounded down
  // With no running stretch, the session counts as paused and only the accumulated 1000 ms counts,
  // however late it is asked.
  s.running_since_ms.reset();
  EXPECT_EQ(s.elapsed_ms(t0 + 1h), 1000u);
}

// Labels are replaced under their own lock while states are described under the
// session's lock and then the labels' lock; a state never shows half a set.
TEST_F(SessionTest, StatesNeverShowLabelsHalfReplaced) {
  // A session must exist because current_state() is dereferenced in the loop below.
  session.fokus_clock_start(20, std::nullopt);
  const ClockLabels a{"A", "A", "A {{time}}", std::nullopt};
  const ClockLabels b{"Bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "B", "B {{time}}", "B {{minutes}}"};
  // The expected JSON is built once with to_json, so a state's labels must serialize exactly like
  // to_json.
  const json ja = a.to_json(), jb = b.to_json();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // i % 3 cycles through no labels, set a and set b, 20000 replacements in all.
    for (int i = 0; i < 20000; ++i) session.set_labels(i % 3 == 0 ? std::nullopt : std::optional(i % 3 == 1 ? a : b));
    done = true;
  });
  int torn = 0;
  // Reads run until the writer finishes. The alternating set_visible calls also take the session's
  // side while labels are being replaced.
  for (int i = 0; !done; ++i) {
    const json s = *session.current_state();
    // A state counts as torn when it has labels equal to neither full set.
    if (s.contains("labels") && s["labels"] != ja && s["labels"] != jb) ++torn;
    session.set_visible(i % 2 == 0);
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
