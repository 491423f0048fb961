// The waiters: answers for the blocked workers, time-outs, the one retry, late
// verdicts and the events that nobody waits for.
#include <future>

#include "aac/waiters.h"
#include "support.h"

namespace aac_test {
namespace {

using Waiters = AacTest;
using Verdict = ScriptedBackend::Verdict;

// Builds one expected log line in the module's own format.
std::string aac_line(const std::string& text) { return "[aac] " + text + "\n"; }

TEST_F(Waiters, BeginThatSucceedsReturnsOkAndEmptiesTheSlot) {
  start_log();
  const auto r = aac::begin_blocking(2000ms, 50ms);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  // The slot is emptied once the answer has been taken, so a later begin can wait in it.
  EXPECT_FALSE(aac::BEGIN_WAITER.occupied());
  EXPECT_EQ(take_log(), aac_line("session began (began)"));
}

TEST_F(Waiters, RefusedBeginIsRetriedOnceAndBothTextsReturned) {
  struct Case {
    const char* name;
    bool supported;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"refused by the system", true, "Not entitled"},
      {"unsupported", false, "unsupported-os"},
      {"refused without a description", true, ""},
  };
  for (const auto& c : cases) {
    // The fixture is shared by every case, so each case sets all the script fields it depends on.
    backend_->is_supported = c.supported;
    backend_->verdict = Verdict::Fails;
    backend_->fail_text = c.refusal;
    start_log();
    const auto r = aac::begin_blocking(2000ms, 50ms);
    const auto log = take_log();
    ASSERT_FALSE(r.ok()) << c.name;
    // Each attempt's refusal text is kept, even when it is empty, which leaves " / retry: " alone.
    EXPECT_EQ(r.error(), c.refusal + " / retry: " + c.refusal) << c.name;
    EXPECT_EQ(log, aac_line("begin FAILED: " + c.refusal) +
                       aac_line("begin failed (" + c.refusal + ") — retrying once in 0.05s") +
                       aac_line("begin FAILED: " + c.refusal))
        << c.name;
    EXPECT_FALSE(aac::BEGIN_WAITER.occupied()) << c.name;
  }
}

TEST_F(Waiters, SilentSystemTimesOutAndALateBeganIsOnlyLogged) {
  backend_->verdict = Verdict::Silent;
  start_log();
  // begin_attempt makes a single try with no retry and waits 200 ms for a verdict.
  const auto r = aac::begin_attempt(200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no delegate verdict within 0.2s");
  EXPECT_FALSE(aac::BEGIN_WAITER.occupied());

  backend_->deliver_began();
  // The late did_begin finds the slot empty, so it is logged as late instead of answering anyone.
  EXPECT_EQ(take_log(), aac_line("session began (began)") +
                            aac_line("late began — begin_lockdown already reported soft"));
  // The session is active all the same and stays so until it is ended.
  EXPECT_TRUE(holds_session());
}

TEST_F(Waiters, LateRefusalWithNobodyWaitingIsOnlyLogged) {
  start_log();
  // Code 1 is a failed begin; with nobody waiting it is only logged.
  queue_->run([] { aac::on_aac_event(1, "too late"); });
  EXPECT_EQ(take_log(), aac_line("begin FAILED: too late"));
}

TEST_F(Waiters, SystemThatNeverAnswersGivesBothTimeOutsAfterTheRealPause) {
  backend_->verdict = Verdict::Silent;
  start_log();
  const auto start = Clock::now();
  // No pause is given, so the retry waits the 1.5s that the log line reports.
  const auto r = aac::begin_blocking(100ms);
  const auto took = Clock::now() - start;
  const auto log = take_log();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no delegate verdict within 0.1s / retry: no delegate verdict within 0.1s");
  EXPECT_EQ(log, aac_line("begin failed (no delegate verdict within 0.1s) — retrying once in 1.5s"));
  // At least 100 ms + 1500 ms + 100 ms = 1700 ms.
  EXPECT_GE(took, 1700ms);  // two waits and the pause between them
  // Each attempt creates a session, since the silent first one never became active and is
  // replaced.
  EXPECT_EQ(backend_->created.load(), 2);
}

TEST_F(Waiters, VerdictThatMissedTheFirstWaitMakesTheRetrySucceed) {
  backend_->verdict_delay_ms = 400;
  start_log();
  // The verdict comes after 400 ms. It misses the 200 ms wait but lands during the 600 ms pause,
  // so the retry finds the session active, is answered already-active and creates no second
  // session.
  const auto r = aac::begin_blocking(200ms, 600ms);
  const auto log = take_log();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  EXPECT_EQ(log, aac_line("begin failed (no delegate verdict within 0.2s) — retrying once in 0.6s") +
                     aac_line("session began (began)") +
                     aac_line("late began — begin_lockdown already reported soft") +
                     aac_line("session began (already-active)"));
  EXPECT_EQ(backend_->created.load(), 1);
}

TEST_F(Waiters, SecondConcurrentBeginSucceedsWhenTheFirstIsActiveAfterThePause) {
  backend_->verdict_delay_ms = 200;
  // This begin waits up to 3000 ms for a verdict that takes 200 ms, so it holds BEGIN_WAITER while
  // the second begin starts.
  auto first = std::async(std::launch::async, [] { return aac::begin_blocking(3000ms, 100ms); });
  ASSERT_TRUE(eventually([] { return aac::BEGIN_WAITER.occupied(); }));
  start_log();
  const auto second = aac::begin_blocking(3000ms, 600ms);
  const auto first_result = first.get();
  const auto log = take_log();
  EXPECT_TRUE(first_result.ok());
  EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error());
  // The second begin finds the slot taken and fails at once; by the end of its 600 ms pause the
  // first has made the session active.
  EXPECT_TRUE(contains(log, aac_line("begin failed (begin already in flight) — retrying once in 0.6s"))) << log;
  EXPECT_TRUE(contains(log, aac_line("session began (already-active)"))) << log;
  EXPECT_EQ(backend_->created.load(), 1);
}

TEST_F(Waiters, SecondConcurrentBeginFailsAgainWhileTheFirstStillWaits) {
  backend_->verdict = Verdict::Silent;
  auto first = std::async(std::launch::async, [] { return aac::begin_attempt(3000ms); });
  ASSERT_TRUE(eventually([] { return aac::BEGIN_WAITER.occupied(); }));
  const auto start = Clock::now();
  // With a silent backend the first attempt keeps the slot for its whole 3000 ms, so both tries of
  // this begin are turned away.
  const auto second = aac::begin_blocking(3000ms, 50ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "begin already in flight / retry: begin already in flight");
  EXPECT_LT(took, 2000ms);  // never waited for a verdict of its own
  // The first attempt kept its place and still gets the verdict.
  backend_->deliver_began();
  // The verdict delivered after the second begin gave up still answers the first attempt.
  const auto first_result = first.get();
  EXPECT_TRUE(first_result.ok());
  EXPECT_EQ(backend_->created.load(), 1);
}

TEST_F(Waiters, EndConfirmedByTheSession) {
  ASSERT_TRUE(aac::begin_blocking(2000ms, 50ms).ok());
  start_log();
  // Waits up to 2000 ms for the ended report.
  const auto r = aac::end_blocking(2000ms);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  EXPECT_FALSE(aac::END_WAITER.occupied());
  EXPECT_EQ(take_log(), aac_line("session ended (ended)"));
}

TEST_F(Waiters, EndWithoutSessionIsAnsweredByNotActive) {
  start_log();
  const auto r = aac::end_blocking(2000ms);
  // Ending with no session counts as success and is answered by not-active.
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(take_log(), aac_line("session ended (not-active)"));
}

TEST_F(Waiters, EndThatIsNeverConfirmedTimesOut) {
  ASSERT_TRUE(aac::begin_blocking(2000ms, 50ms).ok());
  // From here the session counts its end calls but never posts did_end.
  backend_->end_confirms = false;
  start_log();
  const auto r = aac::end_blocking(200ms);
  ASSERT_FALSE(r.ok());
  // The time-out text uses the seconds wording, so 200 ms appears as 0.2s.
  EXPECT_EQ(r.error(), "no didEnd within 0.2s");
  EXPECT_FALSE(aac::END_WAITER.occupied());
  EXPECT_EQ(take_log(), aac_line("end did not confirm: no didEnd within 0.2s — a following begin may be refused"));

  // The end that arrives later finds nobody waiting and is only logged.
  start_log();
  backend_->deliver_ended();
  // The slot was emptied at the time-out, so the late ended is only logged.
  EXPECT_EQ(take_log(), aac_line("session ended (ended)"));
}

TEST_F(Waiters, NewEndWaitReplacesAnEarlierOneAndKeepsItsOwnPlace) {
  ASSERT_TRUE(aac::begin_blocking(2000ms, 50ms).ok());
  backend_->end_confirms = false;
  auto earlier = std::async(std::launch::async, [] {
    const auto start = Clock::now();
    // The backend never confirms, so only losing its place can end this 10000 ms wait early.
    auto r = aac::end_blocking(10000ms);
    return std::make_pair(std::move(r), Clock::now() - start);
  });
  ASSERT_TRUE(eventually([] { return aac::END_WAITER.occupied(); }));
  auto later = std::async(std::launch::async, [] { return aac::end_blocking(10000ms); });

  // The earlier wait lost its place and stops at once with its time-out text.
  const auto [earlier_result, earlier_took] = earlier.get();
  ASSERT_FALSE(earlier_result.ok());
  EXPECT_EQ(earlier_result.error(), "no didEnd within 10s");
  // It stopped well inside its 10 s bound because it was replaced, yet it still reports its own
  // time-out text.
  EXPECT_LT(earlier_took, 5000ms);

  // Its clean-up must not take the later wait's place: that one still gets the end.
  ASSERT_TRUE(eventually([] { return aac::END_WAITER.occupied(); }));
  backend_->deliver_ended();
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  const auto later_result = later.get();
  EXPECT_TRUE(later_result.ok()) << (later_result.ok() ? "" : later_result.error());
}

TEST_F(Waiters, EventTextsAreCopiedLossilyAndUnknownCodesLogged) {
  start_log();
  queue_->run([] {
    // A null text is read as empty.
    aac::on_aac_event(0, nullptr);
    // The invalid byte 0xff becomes U+FFFD, the bytes EF BF BD, while valid UTF-8 such as é is
    // kept.
    aac::on_aac_event(3, "caf\xc3\xa9 \xff end");
    aac::on_aac_event(7, "what");
    aac::on_aac_event(-1, nullptr);
  });
  // Code 0 with nobody waiting logs the began line and then the late-began note.
  EXPECT_EQ(take_log(), aac_line("session began ()") +
                            aac_line("late began — begin_lockdown already reported soft") +
                            aac_line("session ended (café \xef\xbf\xbd end)") +
                            aac_line("unknown event code 7 (what)") + aac_line("unknown event code -1 ()"));
}

// The hooks run on the main queue, so each one records under this mutex.
struct HookCalls {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> emitted;
  std::vector<std::string> closed;
};

// The returned hooks hold a reference to calls, which must outlive every call made through them.
aac::AppHooks hooks_into(HookCalls& calls) {
  aac::AppHooks h;
  h.emit_all = [&calls](const std::string& event, const std::string& payload) {
    std::lock_guard lock(calls.m);
    calls.emitted.emplace_back(event, payload);
  };
  h.close_all_vendor_windows = [&calls](const std::string& reason) {
    std::lock_guard lock(calls.m);
    calls.closed.push_back(reason);
  };
  return h;
}

TEST_F(Waiters, InterruptionBeforeTheAppIsSetIsOnlyLogged) {
  start_log();
  queue_->run([] { aac::on_aac_event(2, "Lost the keyboard"); });
  // Code 2 is an interruption; with no app hooks set it is only logged.
  EXPECT_EQ(take_log(), aac_line("session INTERRUPTED: Lost the keyboard"));

  // Hooks set afterwards were not called for it.
  HookCalls calls;
  aac::set_app(hooks_into(calls));
  queue_->drain();
  // Nothing is replayed to hooks that are set afterwards.
  EXPECT_TRUE(calls.emitted.empty());
  EXPECT_TRUE(calls.closed.empty());
}

TEST_F(Waiters, InterruptionDropsTheLockOnPagesAndClosesDictionaries) {
  HookCalls calls, ignored;
  aac::set_app(hooks_into(calls));
  aac::set_app(hooks_into(ignored));  // the cell keeps its first value

  start_log();
  queue_->run([] {
    aac::on_aac_event(2, "Said \"stop\"\n");
    aac::on_aac_event(2, nullptr);
  });
  // The log shows the raw text, newline and quotes included, while the hook payload is the same
  // text as a JSON string.
  EXPECT_EQ(take_log(), aac_line("session INTERRUPTED: Said \"stop\"\n") + aac_line("session INTERRUPTED: "));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"lock-dropped", "\"Said \\\"stop\\\"\\n\""},
      {"lock-dropped", "\"\""},
  };
  EXPECT_EQ(calls.emitted, want);
  // Each interruption closes the vendor windows with the fixed reason "lock dropped", even when
  // its message is null.
  EXPECT_EQ(calls.closed, (std::vector<std::string>{"lock dropped", "lock dropped"}));
  EXPECT_TRUE(ignored.emitted.empty());
}

TEST_F(Waiters, SessionInterruptedBySystemEndsAndClosesWindows) {
  HookCalls calls;
  aac::set_app(hooks_into(calls));
  ASSERT_TRUE(aac::begin_blocking(2000ms, 50ms).ok());
  start_log();
  backend_->interrupt("Screen locked");
  const auto log = take_log();
  EXPECT_EQ(log, aac_line("session INTERRUPTED: Screen locked") + aac_line("session ended (ended)"));
  // One interruption gives one lock-dropped event, and the end that follows emits none.
  EXPECT_EQ(calls.emitted.size(), 1u);
  EXPECT_FALSE(holds_session());
  // A new writing phase can begin afresh.
  EXPECT_TRUE(aac::begin_blocking(2000ms, 50ms).ok());
  // The interrupted session was dropped, so this begin creates a second one.
  EXPECT_EQ(backend_->created.load(), 2);
}

TEST_F(Waiters, StepsWithoutAMainQueueAreDroppedAndSaidSo) {
  // With no main queue set, no begin step can be posted.
  aac::set_main_queue(nullptr);
  start_log();
  const auto r = aac::begin_attempt(100ms);
  EXPECT_EQ(take_log(), aac_line("no main queue — begin step dropped"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no delegate verdict within 0.1s");
  // No session is created, because the begin step never ran and the attempt ended by time-out.
  EXPECT_EQ(backend_->created.load(), 0);
}

}  // namespace
}  // namespace aac_test
