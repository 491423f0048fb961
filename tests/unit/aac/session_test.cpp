// The session layer: steps on the main queue, the delegate's state machine and
// what it reports, driven by the scripted backend.
#include <future>

#include "support.h"

namespace aac_test {
namespace {

struct Expected {
  int code;
  std::string message;
  bool held_session;
};

void expect_events(const std::vector<Event>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].code, want[i].code) << i;
    EXPECT_EQ(got[i].message, want[i].message) << i;
    EXPECT_EQ(got[i].held_session, want[i].held_session) << i << " " << got[i].message;
    EXPECT_TRUE(got[i].on_main) << i;
  }
}

using SessionLayer = AacTest;

TEST_F(SessionLayer, WithoutAUsableBackendBeginReportsUnsupported) {
  backend_->is_supported = false;
  EXPECT_FALSE(vexo_aac_supported());
  vexo_aac_begin();
  expect_events(events(), {{1, "unsupported-os", false}});
  EXPECT_EQ(backend_->created.load(), 0);

  aac::set_backend(nullptr);
  EXPECT_FALSE(vexo_aac_supported());
  vexo_aac_begin();
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(events().back().message, "unsupported-os");

  backend_->is_supported = true;
  aac::set_backend(backend_);
  EXPECT_TRUE(vexo_aac_supported());
}

TEST_F(SessionLayer, EndWithoutSessionReportsNotActive) {
  vexo_aac_end();
  expect_events(events(), {{3, "not-active", false}});
}

TEST_F(SessionLayer, BeginThenBeginAgainReportsAlreadyActive) {
  vexo_aac_begin();
  queue_->drain();
  vexo_aac_begin();
  expect_events(events(), {{0, "began", true}, {0, "already-active", true}});
  EXPECT_EQ(backend_->created.load(), 1);
}

TEST_F(SessionLayer, FailedBeginDropsTheSessionBeforeReporting) {
  backend_->verdict = ScriptedBackend::Verdict::Fails;
  backend_->fail_text = "Not entitled";
  vexo_aac_begin();
  expect_events(events(), {{1, "Not entitled", false}});
  EXPECT_FALSE(holds_session());

  // The next begin starts from scratch with a new session.
  backend_->verdict = ScriptedBackend::Verdict::Begins;
  vexo_aac_begin();
  expect_events(events(), {{1, "Not entitled", false}, {0, "began", true}});
  EXPECT_EQ(backend_->created.load(), 2);
}

TEST_F(SessionLayer, EndOfAnActiveSessionReportsEndedAfterDroppingIt) {
  vexo_aac_begin();
  queue_->drain();
  vexo_aac_end();
  expect_events(events(), {{0, "began", true}, {3, "ended", false}});
  EXPECT_FALSE(holds_session());
  // Nothing left to end.
  vexo_aac_end();
  EXPECT_EQ(events().back().message, "not-active");
}

TEST_F(SessionLayer, InterruptionIsReportedThenTheSessionIsEnded) {
  vexo_aac_begin();
  queue_->drain();
  std::shared_ptr<ScriptedBackend::State> state;
  queue_->run([&] { state = backend_->last(); });
  ASSERT_TRUE(state);

  backend_->interrupt("Another app took over");
  // The interruption arrives while the session is still held; the end follows.
  expect_events(events(), {{0, "began", true}, {2, "Another app took over", true}, {3, "ended", false}});
  EXPECT_EQ(state->end_calls, 1);
  EXPECT_FALSE(holds_session());
}

TEST_F(SessionLayer, WithoutCallbackEveryStepStillRuns) {
  vexo_aac_set_callback(nullptr);
  vexo_aac_begin();
  queue_->drain();
  bool active = false;
  queue_->run([&] {
    auto s = backend_->last();
    active = s && s->active;
  });
  EXPECT_TRUE(active);
  EXPECT_TRUE(holds_session());

  vexo_aac_end();
  queue_->drain();
  EXPECT_FALSE(holds_session());
  EXPECT_TRUE(events().empty());
}

TEST_F(SessionLayer, PostingReturnsBeforeTheStepRuns) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  queue_->post([gate] { gate.wait(); });  // the main queue is busy

  vexo_aac_begin();
  vexo_aac_end();
  EXPECT_TRUE(Recorder::get().events().empty());
  EXPECT_EQ(backend_->created.load(), 0);

  release.set_value();
  // Both steps ran, in order, on the main queue: the end found the session
  // not yet active and said so; the begin's verdict came after.
  expect_events(events(), {{3, "not-active", true}, {0, "began", true}});
}

TEST_F(SessionLayer, BeginReplacesASessionThatNeverBecameActive) {
  backend_->verdict = ScriptedBackend::Verdict::Silent;
  vexo_aac_begin();
  queue_->drain();
  std::weak_ptr<ScriptedBackend::State> first;
  queue_->run([&] { first = backend_->last(); });
  ASSERT_FALSE(first.expired());

  backend_->verdict = ScriptedBackend::Verdict::Begins;
  vexo_aac_begin();
  expect_events(events(), {{0, "began", true}});
  EXPECT_EQ(backend_->created.load(), 2);
  EXPECT_TRUE(first.expired());
}

}  // namespace
}  // namespace aac_test
