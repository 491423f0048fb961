// The keyboard-grab backend: outcomes come in later main-queue steps, the grab is
// released on every way out, and a grab taken away interrupts the session.
#include "support.h"

namespace aac_test {
namespace {

// Records what the backend tells its delegate, in order.
class RecordingDelegate : public aac::SessionDelegate {
 public:
  // Each entry is the callback's name, with the description added after a colon for the two calls
  // that carry one.
  std::vector<std::string> calls;
  void did_begin() override { calls.push_back("did_begin"); }
  void failed_to_begin(const std::string& d) override { calls.push_back("failed_to_begin: " + d); }
  void was_interrupted(const std::string& d) override { calls.push_back("was_interrupted: " + d); }
  void did_end() override { calls.push_back("did_end"); }
};

// Adds a fake keyboard grabber, and the grab backend built on it, to the shared main queue and
// module reset of AacTest.
class GrabBackend : public AacTest {
 protected:
  void SetUp() override {
    AacTest::SetUp();
    grabber_ = std::make_shared<FakeGrabber>();
    grab_backend_ = aac::make_grab_backend(grabber_);
  }
  // The delegate's record, read on the main queue.
  std::vector<std::string> calls() {
    // Draining first lets every posted delegate step run; the copy is then taken on the main
    // queue, where the delegate is written, so it does not race with those writes.
    queue_->drain();
    std::vector<std::string> out;
    queue_->run([&] { out = delegate_.calls; });
    return out;
  }

  std::shared_ptr<FakeGrabber> grabber_;
  std::shared_ptr<aac::SessionBackend> grab_backend_;
  RecordingDelegate delegate_;
  std::unique_ptr<aac::Session> session_;  // created, used and destroyed on the main queue
};

TEST_F(GrabBackend, SupportedWhenTheGrabIsAvailable) {
  EXPECT_TRUE(grab_backend_->supported());
  grabber_->is_available = false;
  EXPECT_FALSE(grab_backend_->supported());
}

TEST_F(GrabBackend, BeginGrabsAndReportsInALaterStep) {
  std::vector<std::string> during_begin;
  bool active = false;
  queue_->run([&] {
    session_ = grab_backend_->create_session(delegate_);
    session_->begin();
    during_begin = delegate_.calls;
    active = session_->is_active();
  });
  // begin has already taken the grab, so the session is active, but the delegate hears nothing
  // during the call; did_begin comes only in a step that begin posts.
  EXPECT_TRUE(during_begin.empty());
  EXPECT_TRUE(active);
  EXPECT_EQ(grabber_->grabs.load(), 1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"did_begin"}));
  // The session is destroyed on the main queue, where it was created.
  queue_->run([&] { session_.reset(); });
}

TEST_F(GrabBackend, RefusedGrabFailsTheBegin) {
  grabber_->refuse = true;
  bool active = true;
  queue_->run([&] {
    session_ = grab_backend_->create_session(delegate_);
    session_->begin();
  });
  EXPECT_EQ(calls(), (std::vector<std::string>{"failed_to_begin: keyboard already grabbed"}));
  queue_->run([&] {
    active = session_->is_active();
    session_.reset();
  });
  EXPECT_FALSE(active);
  // A refused grab was never held, so destroying the session releases nothing.
  EXPECT_EQ(grabber_->releases.load(), 0);
}

TEST_F(GrabBackend, EndReleasesOnceAndReportsInALaterStep) {
  std::vector<bool> active;
  queue_->run([&] {
    session_ = grab_backend_->create_session(delegate_);
    session_->begin();
  });
  queue_->drain();
  queue_->run([&] {
    session_->end();
    session_->end();  // a second end while ending changes nothing
    active.push_back(session_->is_active());
    // In the same step the session still reports active and did_end is not yet recorded: end
    // releases the grab at once but reports only in a later step.
    active.push_back(delegate_.calls.back() == "did_end");
  });
  EXPECT_EQ(active, (std::vector<bool>{true, false}));
  EXPECT_EQ(grabber_->releases.load(), 1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"did_begin", "did_end"}));
  queue_->run([&] {
    active.push_back(session_->is_active());
    session_.reset();
  });
  EXPECT_FALSE(active.back());
  EXPECT_EQ(grabber_->releases.load(), 1);  // an ended session has nothing left to release
}

TEST_F(GrabBackend, GrabTakenAwayInterruptsOnceAndEndDoesNotReleaseAgain) {
  queue_->run([&] {
    session_ = grab_backend_->create_session(delegate_);
    session_->begin();
  });
  queue_->drain();
  queue_->run([&] {
    grabber_->take_away("another client grabbed the keyboard");
    // The second take-away is ignored, so the interruption is reported once.
    grabber_->take_away("and again");
  });
  EXPECT_EQ(calls(), (std::vector<std::string>{"did_begin", "was_interrupted: another client grabbed the keyboard"}));
  queue_->run([&] { session_->end(); });
  EXPECT_EQ(calls().back(), "did_end");
  // The grab was already lost when it was taken away, so ending the session releases nothing.
  EXPECT_EQ(grabber_->releases.load(), 0);
  queue_->run([&] { session_.reset(); });
}

TEST_F(GrabBackend, DroppedSessionReleasesTheGrabAndIgnoresLaterNews) {
  queue_->run([&] {
    session_ = grab_backend_->create_session(delegate_);
    session_->begin();
    session_.reset();  // before its did_begin step runs
  });
  // Destroying a session that holds the grab releases it, even though its did_begin step has not
  // run yet.
  EXPECT_EQ(grabber_->releases.load(), 1);
  queue_->run([&] { grabber_->take_away("late"); });
  // Neither the pending did_begin nor the late interruption reaches the delegate once the session
  // is gone.
  EXPECT_TRUE(calls().empty());
}

// Drives begin_blocking and end_blocking through the real waiters over the grab backend, and
// catches the events the app hooks emit.
TEST_F(GrabBackend, WholeWritingPhaseThroughTheWaiters) {
  std::vector<std::string> emitted;
  std::mutex m;
  aac::AppHooks hooks;
  hooks.emit_all = [&](const std::string& event, const std::string& payload) {
    std::lock_guard lock(m);
    emitted.push_back(event + " " + payload);
  };
  aac::set_app(hooks);
  aac::set_backend(grab_backend_);
  ASSERT_TRUE(vexo_aac_supported());

  // Allows 2000 ms for a verdict, with a 50 ms pause before the single retry.
  ASSERT_TRUE(aac::begin_blocking(2000ms, 50ms).ok());
  EXPECT_TRUE(holds_session());
  EXPECT_EQ(grabber_->grabs.load(), 1);

  // Someone takes the keyboard: pages hear of it, and the session ends by itself.
  start_log();
  queue_->run([&] { grabber_->take_away("grab broken"); });
  // The interruption is logged first, and then the session layer ends the session without being
  // asked.
  EXPECT_EQ(take_log(), "[aac] session INTERRUPTED: grab broken\n[aac] session ended (ended)\n");
  EXPECT_FALSE(holds_session());
  EXPECT_EQ(emitted, (std::vector<std::string>{"lock-dropped \"grab broken\""}));

  // A new phase grabs again and ends cleanly.
  ASSERT_TRUE(aac::begin_blocking(2000ms, 50ms).ok());
  EXPECT_EQ(grabber_->grabs.load(), 2);
  ASSERT_TRUE(aac::end_blocking(2000ms).ok());
  // Only the second phase releases: the first lost its grab when it was taken away and had nothing
  // left to release.
  EXPECT_EQ(grabber_->releases.load(), 1);
  EXPECT_FALSE(holds_session());

  grabber_->refuse = true;
  const auto refused = aac::begin_blocking(2000ms, 50ms);
  ASSERT_FALSE(refused.ok());
  // The first attempt and the retry are both refused, and their texts are joined with " / retry:
  // ".
  EXPECT_EQ(refused.error(), "keyboard already grabbed / retry: keyboard already grabbed");
}

}  // namespace
}  // namespace aac_test
