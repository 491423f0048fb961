// The move and redirect workers and the move window, on the fake desktop layer:
// what they log, which skip variables a restart carries, and when the window shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../shell/fake_app.h"
#include "mover/mover.h"
#include "scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_test::FakeApp;

// Linear search: true when s equals any element of v, false for an empty v.
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Tests compare the result against "(unset)" for a variable the fixture removed, so that string
// marks an absent variable here.
std::string env(const char* name) { return mover_test::ScopedEnv::get(name); }

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skip variables start unset, so any "1" a test later reads can only have been set by the
    // worker it started.
    env_.unset("OSTRELIN_SKIP_MOVE");
    env_.unset("OSTRELIN_SKIP_UPDATE");
    // The failure lines go to the debug log in the temporary folder.
    env_.set("TMPDIR", app_.paths().temp.string());
  }
  // The activator installed by the activation test captures that test's locals by reference, so it
  // must not outlive the test.
  void TearDown() override { mover::set_activator(nullptr); }
  // Work the workers hand to the main thread only runs while the fake loop is pumped; returns
  // false if the entry has not appeared in the timeline by the timeout.
  bool wait_for(const std::string& entry, std::chrono::milliseconds timeout = 10s) {
    return app_.pump_until([&] { return has(app_.timeline(), entry); }, timeout);
  }
  // Reads the whole log from the temporary folder that SetUp named in TMPDIR; if no log was
  // written the result is empty, and the prefix checks then fail.
  std::string debug_log_file() {
    std::ifstream in(app_.paths().temp / "ostrelin-debug.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A move whose source is gone, on its own thread: it fails at the copy.
  void start_failing_move(std::optional<std::string> eject_mount, bool skip_update) {
    const fs::path folder = app_.root() / "home" / "Applications";
    // Shared with the worker thread, so the flag stays alive after the detach; the fixture keeps a
    // second owner in done_ for the assertions.
    auto done = std::make_shared<std::atomic<bool>>(false);
    done_ = done;
    // Nothing is ever created under "gone", so the copy step fails; the destination and the target
    // both lie under home/Applications.
    mover::MoveJob job{(app_.root() / "gone" / "X.app").string(), folder.string(), "X.app",
                       (folder / "X.app").string(), std::move(eject_mount), skip_update};
    // The thread is detached and uses app_, so each test must wait for the worker's end (a restart
    // or an exit) before the fixture is destroyed.
    std::thread([this, done, job] { mover::move_worker(app_, done, job); }).detach();
  }

  mover_test::ScopedEnv env_;
  FakeApp app_;
  // The flag of the most recent start_failing_move, read once the restart has been seen.
  mover::DoneFlag done_;
};

TEST_F(Workers, MoveWindowIsBuiltOnceWithItsSettings) {
  EXPECT_TRUE(mover::show_window(app_));
  const auto w = app_.window("flytter");
  EXPECT_EQ(w.spec.url, "ostrelin://flytter");
  EXPECT_EQ(w.spec.title, "Ostrelin - lumeravik");
  EXPECT_EQ(w.spec.inner_size, std::make_pair(380, 170));
  EXPECT_TRUE(w.spec.centered);
  EXPECT_FALSE(w.spec.resizable);
  EXPECT_FALSE(w.spec.decorations);
  EXPECT_TRUE(w.spec.always_on_top);
  // A second call still reports success, and the label list shows that it reused the window
  // instead of building a second one.
  EXPECT_TRUE(mover::show_window(app_));
  EXPECT_EQ(app_.window_labels(), std::vector<std::string>{"flytter"});
}

TEST_F(Workers, MoveWindowOnlyWhenTheMoveOutlastsASecond) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The flag is set straight after the timer starts, well inside its one-second delay.
  std::thread([this, finished] { mover::window_timer(app_, finished); }).detach();
  finished->store(true);
  // The predicate is never true, so this only keeps the loop running 1300 ms, past the one-second
  // mark at which the timer would have acted.
  app_.pump_until([] { return false; }, 1300ms);
  EXPECT_FALSE(app_.has_window("flytter"));

  // Done after the timer dispatched but before its task ran: still no window.
  auto late = std::make_shared<std::atomic<bool>>(true);
  // The flag is already true when the task runs, so the late step must not build the window.
  mover::show_window_late(app_, late);
  EXPECT_FALSE(app_.has_window("flytter"));

  auto running = std::make_shared<std::atomic<bool>>(false);
  testing::internal::CaptureStdout();
  // This flag is never set, so the timer has to show the window and print the elapsed time once.
  std::thread([this, running] { mover::window_timer(app_, running); }).detach();
  EXPECT_TRUE(app_.pump_until([&] { return app_.has_window("flytter"); }, 3s));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Move] still moving after 1000 ms — window shown=true\n");
}

TEST_F(Workers, FailedMoveFromAVolumeRestartsWithoutMoveAndUpdate) {
  testing::internal::CaptureStderr();
  // A volume mount together with skip_update = true: the restart must carry both skip variables.
  start_failing_move("/media/p/Disk", true);
  ASSERT_TRUE(wait_for("restart"));
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 returning 0 means the text starts with this prefix.
  EXPECT_EQ(err.rfind("[Move] FAILED (/bin/cp failed: ", 0), 0u) << err;
  EXPECT_NE(err.find(") — restarting without the move\n"), std::string::npos) << err;
  // The worker marks the move finished before the restart becomes visible.
  EXPECT_TRUE(done_->load());
  EXPECT_EQ(env("OSTRELIN_SKIP_MOVE"), "1");
  EXPECT_EQ(env("OSTRELIN_SKIP_UPDATE"), "1");
  // The same line reaches the debug log with the time, debugging on or off.
  const std::string file = debug_log_file();
  EXPECT_EQ(file.rfind("[Move] FAILED (/bin/cp failed: ", 0), 0u) << file;
  EXPECT_NE(file.find(") — restarting without the move ("), std::string::npos) << file;
}

TEST_F(Workers, FailedMoveFromADownloadFolderKeepsTheUpdate) {
  testing::internal::CaptureStderr();
  // No mount and skip_update = false: only the move is skipped on restart.
  start_failing_move(std::nullopt, false);
  ASSERT_TRUE(wait_for("restart"));
  // Ends the stderr capture; its text is not checked here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(env("OSTRELIN_SKIP_MOVE"), "1");
  EXPECT_EQ(env("OSTRELIN_SKIP_UPDATE"), "(unset)");
}

TEST_F(Workers, ARestartThatFailsIsReportedAndEndsTheProcess) {
  // Makes the fake restart fail with this reason; the worker then has to report it and end the
  // process with exit code 1.
  app_.fail_restart("no such file");
  testing::internal::CaptureStderr();
  start_failing_move(std::nullopt, false);
  EXPECT_EQ(app_.wait_exit(10s), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\n[Move] restart failed (no such file) — exiting\n"), std::string::npos) << err;
}

TEST_F(Workers, RedirectToACopyThatIsNotSeenRunningRestartsWithoutTheMove) {
  const std::string target = (app_.root() / "home" / "Applications" / "X.app").string();
  // The copy starts but ends at once. The worker counts that as "not taken over" and restarts with
  // only SKIP_MOVE, since no mount was passed.
  app_.fail_hand_over("it ended at once with exit code 3");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The false argument skips the activation attempt, which goes straight to starting the target.
  std::thread([this, target] { mover::redirect_worker(app_, "com.ostrelin.lumeravik", target, false, std::nullopt); })
      .detach();
  ASSERT_TRUE(wait_for("restart"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a copy not seen running has not taken over";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Move] FAILED to start " + target +
                " (it ended at once with exit code 3) — restarting without the redirect\n");
  EXPECT_EQ(env("OSTRELIN_SKIP_MOVE"), "1");
  EXPECT_EQ(env("OSTRELIN_SKIP_UPDATE"), "(unset)");
}

TEST_F(Workers, RedirectHandsTheLinksReceivedSoFarToTheCopy) {
  const std::string target = (app_.root() / "home" / "Applications" / "X.app").string();
  // One link from the command line in capitals, one handed over by a later launch, one of another scheme.
  app_.receive_links({"LUMERAVIK://elev?kode=abc234", "lumeravik://elev?code=xyz789", "other://x"});
  testing::internal::CaptureStdout();
  std::thread([this, target] { mover::redirect_worker(app_, "com.ostrelin.lumeravik", target, false, "/media/p/D"); })
      .detach();
  // A successful hand-over ends the process with exit code 0.
  EXPECT_EQ(app_.wait_exit(8s), 0);
  EXPECT_TRUE(has(app_.timeline(), "hand over: " + target +
                                        "/Contents/MacOS/ostrelin-lumeravik lumeravik://elev?kode=abc234 "
                                        "lumeravik://elev?code=xyz789 --ostrelin-moved --ostrelin-eject=/media/p/D"))
      << ::testing::PrintToString(app_.timeline());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Move] started " + target + " instead — exiting\n");
}

TEST_F(Workers, RedirectToAnActivatedCopyWithoutLinksStartsNothing) {
  std::vector<std::string> asked;
  // The activator must be called on the main thread; returning true tells the worker a running
  // copy was activated.
  mover::set_activator([&](const std::string& id, const std::string& path) {
    EXPECT_TRUE(app_.on_main_thread());
    asked.push_back(id + " " + path);
    return true;
  });
  // No binary at the target: a start would fail and restart, so an exit proves none was tried.
  const std::string target = (app_.root() / "home" / "Applications" / "X.app").string();
  testing::internal::CaptureStdout();
  std::thread([this, target] { mover::redirect_worker(app_, "com.ostrelin.lumeravik", target, true, std::nullopt); })
      .detach();
  // The worker first asks the app to exit once and does not start anything.
  ASSERT_TRUE(app_.pump_until([&] { return app_.exit_requests() == 1; }, 5s));
  EXPECT_EQ(asked, std::vector<std::string>{"com.ostrelin.lumeravik " + target});
  // Asked to exit first; 5 s later the worker ends the process itself.
  EXPECT_EQ(app_.wait_exit(8s), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Move] started " + target + " instead — exiting\n");
  EXPECT_FALSE(has(app_.timeline(), "restart"));
}

TEST_F(Workers, RedirectFallsBackWhenNoCopyCanBeActivated) {
  // No activator has been set in this test, so activation fails; the worker below then falls back
  // to starting the target.
  EXPECT_FALSE(mover::activate_running(app_, "com.ostrelin.lumeravik", "/x"));
  const std::string target = (app_.root() / "X.app").string();
  // The fallback start fails with a message naming the binary under Contents/MacOS, which leads to
  // the restart awaited below.
  app_.fail_hand_over((app_.root() / "X.app/Contents/MacOS/ostrelin-lumeravik").string() + ": No such file");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread([this, target] { mover::redirect_worker(app_, "id", target, true, std::nullopt); }).detach();
  ASSERT_TRUE(wait_for("restart"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Move] activation failed — falling back to open -a (may raise this copy instead; best effort)\n");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[Move] FAILED to start " + target), std::string::npos);
}

}  // namespace
