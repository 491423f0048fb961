// The lockdown commands through the dispatcher with a scripted assessment session,
// and the release of the writing lock by a load of the student page.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "aac/aac.h"
#include "shell/ipc.h"
#include "shell/lockdown.h"
#include "shell/quit.h"
#include "shell/setup.h"
#include "support.h"

namespace {

using nlohmann::json;
using shell_test::AnswerBox;
using shell_test::capture_log;
using shell_test::contains;
using namespace std::chrono_literals;

// Sessions that begin or fail at once, and end at once.
class ScriptedBackend final : public aac::SessionBackend {
 public:
  // The verdict is fixed per backend and applies to every session it creates. Fails makes begin
  // report "refused by policy", which appears twice in the session_fails log line because the
  // command tries a second time.
  enum class Verdict { Begins, Fails };
  explicit ScriptedBackend(Verdict v) : verdict_(v) {}
  bool supported() const override { return true; }
  // Each call builds a new Session bound to the delegate and to this backend, so the counters
  // below add up over every session the command creates.
  std::unique_ptr<aac::Session> create_session(aac::SessionDelegate& delegate) override {
    return std::make_unique<Session>(delegate, *this);
  }
  // Incremented by each session's begin and end. Tests poll them through pump_until while the
  // command is still running, so they are atomic.
  std::atomic<int> begins{0}, ends{0};

 private:
  class Session final : public aac::Session {
   public:
    Session(aac::SessionDelegate& d, ScriptedBackend& b) : delegate_(d), backend_(b) {}
    // The attempt is counted before the verdict is checked, so a refused begin still counts. The
    // session_fails case therefore expects 2: the first attempt and the retry.
    void begin() override {
      ++backend_.begins;
      // Only the Begins verdict marks the session active. After a refused begin, is_active stays
      // false.
      if (backend_.verdict_ == Verdict::Begins) {
        active_ = true;
        delegate_.did_begin();
      } else {
        // The delegate hears the outcome synchronously, inside begin. No session here calls back
        // later.
        delegate_.failed_to_begin("refused by policy");
      }
    }
    // Ending never fails and reports did_end at once, even for a session that never became active.
    void end() override {
      ++backend_.ends;
      active_ = false;
      delegate_.did_end();
    }
    bool is_active() const override { return active_; }

   private:
    // Both are references: a session must not outlive its delegate or its backend. The tests keep
    // the backend alive through a shared_ptr.
    aac::SessionDelegate& delegate_;
    ScriptedBackend& backend_;
    bool active_ = false;
  };
  // Const, so a backend cannot change its verdict mid-test. A test needing the other verdict
  // installs another backend.
  const Verdict verdict_;
};

class LockdownTest : public shell_test::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Routes work that aac queues for the main thread into the fake app's main loop. Delegate
    // callbacks then run only while a test pumps or drains.
    aac::set_main_queue([this](std::function<void()> fn) { app_.run_on_main(std::move(fn)); });
    // Hands the shell's event handler to the aac layer as its callback, so session events reach
    // the shell.
    vexo_aac_set_callback(aac_on_aac_event);
  }

  // Dispatches the command from "main" and acts as the main loop until it answers.
  shell_test::Answer run(const std::string& command, std::string* log = nullptr) {
    // Shared with the call, so the answer box stays alive whichever side writes it last.
    auto box = std::make_shared<AnswerBox>();
    // Everything logged by the dispatch, the pumping and the drain ends up in text.
    const auto text = capture_log([&] {
      EXPECT_TRUE(shell::dispatch_command(app_, shell_test::make_call("main", command, json::object(), box)));
      // Six seconds is enough for a refused first attempt, the pause and the retry.
      EXPECT_TRUE(app_.pump_until([&] { return box->get().has_value(); }, 6s)) << command << " never answered";
      // Runs main-thread work still queued after the answer, such as hiding windows, so assertions
      // see its effects.
      app_.drain();
    });
    if (log) *log = text;
    // Exactly one answer: a command that answers twice fails here.
    EXPECT_EQ(box->count(), 1);
    // A missing answer becomes a failed Answer rather than an exception, so the EXPECTs above
    // still report why.
    return box->get().value_or(shell_test::Answer{false, "no answer"});
  }

  // Every part of the kiosk styling must agree with styled. If only some parts of the styling are
  // applied, at least one check fails.
  void expect_styled(bool styled) {
    const auto w = app_.window("main");
    EXPECT_EQ(w.simple_fullscreen, styled);
    EXPECT_EQ(w.always_on_top, styled);
    EXPECT_EQ(w.focus_requested, styled);
    EXPECT_EQ(w.placement.layer, styled ? platform::WindowLayer::Kiosk : platform::WindowLayer::Normal);
    EXPECT_EQ(w.placement.every_workspace, styled);
    EXPECT_EQ(w.every_workspace, styled);
    EXPECT_EQ(app_.kiosk_presentation(), styled);
  }
};

// None installs no backend, leaving the aac layer's default, which the command logs as not
// supported.
enum class Backend { None, Begins, Fails };

struct BeginCase {
  const char* name;
  bool main_window;
  Backend backend;
  // Compared with dump(), so key order and spacing must match exactly, e.g.
  // {"mode":"soft","ok":true}.
  const char* answer;
  const char* mode_line;
};
// gtest calls PrintTo to name the parameter in failure output instead of printing its bytes.
void PrintTo(const BeginCase& c, std::ostream* os) { *os << c.name; }

class BeginLockdownTest : public LockdownTest, public ::testing::WithParamInterface<BeginCase> {};

TEST_P(BeginLockdownTest, AnswersTheModeAndLocksOnlyWithAMainWindow) {
  const auto& c = GetParam();
  // Without a main window, the mode is still decided by the session, but the answer's ok is false
  // and nothing locks.
  if (!c.main_window) {
    ASSERT_TRUE(app_.destroy("main").ok());
  }
  std::shared_ptr<ScriptedBackend> backend;
  if (c.backend != Backend::None) {
    backend = std::make_shared<ScriptedBackend>(c.backend == Backend::Begins ? ScriptedBackend::Verdict::Begins
                                                                             : ScriptedBackend::Verdict::Fails);
    aac::set_backend(backend);
  }

  std::string log;
  const auto a = run("begin_lockdown", &log);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value.dump(), c.answer);
  EXPECT_TRUE(contains(log, "[CMD] begin_lockdown called\n")) << log;
  EXPECT_TRUE(contains(log, c.mode_line)) << log;
  if (backend) {
    // A refused begin is tried once more, so Fails shows two attempts and Begins one.
    EXPECT_EQ(backend->begins.load(), c.backend == Backend::Fails ? 2 : 1);
  }

  // The lock, the open flag, the marker and the shortcut all follow the main window. With no main
  // window none is set, even when a session begins.
  EXPECT_EQ(shell::WRITING_LOCKED.load(), c.main_window);
  EXPECT_EQ(shell::SKRIVEPROVE_OPEN.load(), c.main_window);
  EXPECT_EQ(marker_present(), c.main_window);
  EXPECT_EQ(app_.is_shortcut_registered("cmd+q"), c.main_window);
  EXPECT_EQ(contains(log, "[SHORTCUT] register cmd+q (lockdown) -> Ok(())\n"), c.main_window) << log;
  EXPECT_EQ(contains(log, "[Security] writing phase locked — Cmd+Q will be refused\n"), c.main_window) << log;
  if (c.main_window) {
    expect_styled(true);
  } else {
    EXPECT_FALSE(app_.is_shortcut_registered("cmd+q"));
    // With main destroyed, begin_lockdown creates no window, and kiosk presentation stays off.
    EXPECT_TRUE(app_.window_labels().empty());
    EXPECT_FALSE(app_.kiosk_presentation());
  }
}

// The fourth argument names each instance after its case, e.g.
// Sessions/BeginLockdownTest.AnswersTheModeAndLocksOnlyWithAMainWindow/session_fails.
INSTANTIATE_TEST_SUITE_P(
    Sessions, BeginLockdownTest,
    ::testing::Values(
        BeginCase{"no_session", true, Backend::None, R"({"mode":"soft","ok":true})",
                  "[CMD] begin_lockdown: AAC not supported on this system — soft mode\n"},
        BeginCase{"session_begins", true, Backend::Begins, R"({"mode":"aac","ok":true})",
                  "[CMD] begin_lockdown: AAC session active\n"},
        BeginCase{"session_fails", true, Backend::Fails, R"({"mode":"soft","ok":true})",
                  "[CMD] begin_lockdown: AAC begin failed (refused by policy / retry: refused by policy) — "
                  "continuing in soft mode\n"},
        BeginCase{"no_main_no_session", false, Backend::None, R"({"mode":"soft","ok":false})",
                  "[CMD] begin_lockdown: AAC not supported on this system — soft mode\n"},
        BeginCase{"no_main_session_begins", false, Backend::Begins, R"({"mode":"aac","ok":false})",
                  "[CMD] begin_lockdown: AAC session active\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LockdownTest, TheLockHoldsFromTheStartOfTheCommandNotFromItsAnswer) {
  // A refusing backend gives the command a pause between its two attempts, and that pause is when
  // the test looks.
  auto backend = std::make_shared<ScriptedBackend>(ScriptedBackend::Verdict::Fails);
  aac::set_backend(backend);
  auto box = std::make_shared<AnswerBox>();
  capture_log([&] {
    shell::dispatch_command(app_, shell_test::make_call("main", "begin_lockdown", json::object(), box));
    // The failed first attempt is followed by a pause before the retry: the answer is still out.
    EXPECT_TRUE(app_.pump_until([&] { return backend->begins.load() == 1; }, 2s));
    // The lock is already in force although no answer has been given.
    EXPECT_TRUE(shell::WRITING_LOCKED.load());
    EXPECT_TRUE(marker_present());
    EXPECT_FALSE(box->get().has_value());
    EXPECT_TRUE(app_.pump_until([&] { return box->get().has_value(); }, 6s));
  });
  // When both attempts are refused, the command still answers ok, in soft mode.
  EXPECT_EQ(box->get()->value, (json{{"mode", "soft"}, {"ok", true}}));
}

TEST_F(LockdownTest, EndUndoesEverythingButTheStyling) {
  auto backend = std::make_shared<ScriptedBackend>(ScriptedBackend::Verdict::Begins);
  aac::set_backend(backend);
  // Two visible windows that end_lockdown has to hide.
  app_.add_window("Ordnett", true);
  app_.add_window("Clarify", true);
  ASSERT_EQ(run("begin_lockdown").value, (json{{"mode", "aac"}, {"ok", true}}));
  // Set by hand so the test shows that end_lockdown clears it as well.
  guard::GUARDED_LAUNCH.store(true);

  std::string log;
  const auto a = run("end_lockdown", &log);
  EXPECT_TRUE(a.ok);
  // end_lockdown answers null rather than an object.
  EXPECT_EQ(a.value, nullptr);
  EXPECT_FALSE(shell::WRITING_LOCKED.load());
  EXPECT_FALSE(shell::SKRIVEPROVE_OPEN.load());
  EXPECT_FALSE(guard::GUARDED_LAUNCH.load());
  EXPECT_FALSE(marker_present());
  EXPECT_FALSE(app_.is_shortcut_registered("cmd+q"));
  EXPECT_EQ(backend->ends.load(), 1);
  // The dictionary windows are hidden on the main thread, not on the task's worker.
  EXPECT_FALSE(app_.is_visible("Ordnett"));
  EXPECT_FALSE(app_.is_visible("Clarify"));
  // The kiosk styling survives end_lockdown; only begin_lockdown touches it here.
  expect_styled(true);
  EXPECT_TRUE(contains(log, "[CMD] end_lockdown called\n")) << log;
  EXPECT_TRUE(contains(log, "[SHORTCUT] unregister cmd+q (end_lockdown) -> Ok(())\n")) << log;
  EXPECT_TRUE(contains(log, "[Security] writing phase unlocked (end_lockdown) — exit allowed\n")) << log;
  EXPECT_TRUE(contains(log, "[CMD] end_lockdown: AAC teardown confirmed\n")) << log;
}

TEST_F(LockdownTest, RepeatedCommandsRepeatEveryStep) {
  auto backend = std::make_shared<ScriptedBackend>(ScriptedBackend::Verdict::Begins);
  aac::set_backend(backend);
  // The first begin_lockdown registers the shortcut and activates the session.
  run("begin_lockdown");
  std::string log;
  // The session is already active, so the second begin is "aac" at once.
  EXPECT_EQ(run("begin_lockdown", &log).value, (json{{"mode", "aac"}, {"ok", true}}));
  // Only the "Err(" prefix is checked, since the registration error's text is not pinned. The
  // shortcut is already registered, and the lock still holds.
  EXPECT_TRUE(contains(log, "[SHORTCUT] register cmd+q (lockdown) -> Err(")) << log;
  EXPECT_TRUE(shell::WRITING_LOCKED.load());
  EXPECT_TRUE(app_.is_shortcut_registered("cmd+q"));

  EXPECT_EQ(run("end_lockdown").value, nullptr);
  // The marker and the open flag are restored after the first end. The second end then has to
  // clear them again, even though its unregister fails.
  plant_marker();
  shell::SKRIVEPROVE_OPEN.store(true);
  EXPECT_EQ(run("end_lockdown", &log).value, nullptr);
  EXPECT_TRUE(contains(log, "[SHORTCUT] unregister cmd+q (end_lockdown) -> Err(")) << log;
  // No session is active any more; the native side says so at once.
  EXPECT_TRUE(contains(log, "[CMD] end_lockdown: AAC teardown confirmed\n")) << log;
  EXPECT_FALSE(marker_present());
  EXPECT_FALSE(shell::SKRIVEPROVE_OPEN.load());
}

TEST_F(LockdownTest, EndWithoutASessionBackendAnswersAtOnce) {
  // No backend is installed. The locked state is set by hand, as if a begin had run.
  shell::WRITING_LOCKED.store(true);
  shell::SKRIVEPROVE_OPEN.store(true);
  plant_marker();
  std::string log;
  EXPECT_EQ(run("end_lockdown", &log).value, nullptr);
  EXPECT_FALSE(shell::WRITING_LOCKED.load());
  EXPECT_FALSE(marker_present());
  EXPECT_TRUE(contains(log, "[CMD] end_lockdown: AAC teardown confirmed\n")) << log;
}

// ---- whole writing phases, quit attempts included ----

TEST_F(LockdownTest, QuittingIsRefusedFromBeginUntilEndThenRemovesTheMarker) {
  run("begin_lockdown");
  // The Cmd+Q press as the shortcut handler receives it. The accelerator must parse, since it is
  // dereferenced.
  const auto cmd_q = platform::ShortcutEvent{*platform::parse_accelerator("cmd+q"), platform::ShortcutState::Pressed};
  capture_log([&] {
    shell::handle_global_shortcut(app_, cmd_q);
    // Both quit paths are tried, the global shortcut and the quit menu item. Neither may exit
    // within 100 ms.
    shell::handle_menu_event(app_, "ostrelin-quit");
    EXPECT_EQ(app_.wait_exit(100ms), std::nullopt);
  });
  EXPECT_TRUE(marker_present());

  run("end_lockdown");
  capture_log([&] {
    shell::handle_global_shortcut(app_, cmd_q);
    // Once the lock is gone, the same shortcut exits with code 0 and removes the marker.
    EXPECT_EQ(app_.wait_exit(3s), 0);
  });
  EXPECT_FALSE(marker_present());
}

TEST_F(LockdownTest, AReloadEndsTheLockButTheQuitKeepsTheMarkerOfTheOpenTest) {
  // Recorded so the timeline shows the app-quitting event sent to main.
  listen("app-quitting");
  run("begin_lockdown");
  capture_log([&] {
    // A Started load of the student host in main releases the lock, as in the student_started load
    // case, so the menu quit that follows goes through.
    shell::handle_main_page_load(app_, "main", "https://elev.ostrelin.example/elev", platform::PageLoad::Started);
    shell::handle_menu_event(app_, "ostrelin-quit");
    EXPECT_EQ(app_.wait_exit(3s), 0);
  });
  // Only the lock ended; the test is still open, so quitting leaves the marker in place.
  EXPECT_TRUE(marker_present());
  const auto timeline = app_.timeline();
  EXPECT_NE(std::find(timeline.begin(), timeline.end(), "event:main:app-quitting"), timeline.end());
}

TEST_F(LockdownTest, TheReloadAfterTheWebProcessEndedKeepsTheLockAndLaterLoadsCount) {
  // The configured student address, which the recovery loads again.
  const std::string page = shell::launch_values().student_url;
  using L = platform::PageLoad;
  // Recovered, then the page reloads itself: the first keeps the lock, the second releases it.
  // Recovered, but a new load starts before the recovery finished: the new load counts.
  const std::vector<std::vector<L>> orders = {{L::Started, L::Finished, L::Started}, {L::Started, L::Started}};
  for (const auto& loads : orders) {
    run("begin_lockdown");
    // The ended web process makes the shell navigate main to the student page again.
    std::string log = capture_log([&] { shell::handle_web_content_gone(app_, "main", "crashed or killed"); });
    EXPECT_TRUE(contains(log, "[Security] the web process of main ended (crashed or killed) — loading " + page +
                                  " again\n"))
        << log;
    EXPECT_EQ(app_.window("main").navigations.back(), page);
    // Replays every load but the last, collecting their logs with the recovery's.
    for (std::size_t i = 0; i + 1 < loads.size(); ++i)
      log += capture_log([&] { shell::handle_main_page_load(app_, "main", page, loads[i]); });
    EXPECT_TRUE(shell::WRITING_LOCKED.load()) << log;
    EXPECT_TRUE(app_.is_shortcut_registered("cmd+q"));
    EXPECT_FALSE(contains(log, "releasing the writing lock")) << log;
    // The last load alone, in a fresh log, must carry the release line.
    log = capture_log([&] { shell::handle_main_page_load(app_, "main", page, loads.back()); });
    EXPECT_FALSE(shell::WRITING_LOCKED.load()) << log;
    EXPECT_TRUE(contains(log, "[Security] writing phase unlocked (page load) — exit allowed\n")) << log;
  }
}

TEST_F(LockdownTest, APageWhoseProcessKeepsEndingIsNotLoadedForever) {
  run("begin_lockdown");
  const std::string page = shell::launch_values().student_url;
  // Ends counted by other tests of this process may still be within the minute:
  // the window is loaded again until the fourth end in a minute, then not.
  std::string log;
  std::vector<std::string> loaded;
  // The loop stops after four ends or as soon as the refusal appears. Ends left over from other
  // tests in this process may reach the limit sooner.
  for (int i = 0; i < 4 && !contains(log, "not loaded again"); ++i) {
    log += capture_log([&] { shell::handle_web_content_gone(app_, "main", "crashed or killed"); });
    // What the window was navigated to after each end.
    loaded.push_back(app_.window("main").navigations.back());
  }
  // The last navigation goes to the offline screen instead of the page.
  ASSERT_EQ(loaded.back(), "ostrelin://offline") << log;
  loaded.pop_back();
  // Every navigation before it reloaded the student page.
  EXPECT_EQ(loaded, std::vector<std::string>(loaded.size(), page));
  EXPECT_TRUE(contains(log, "[Security] the web process of main ended again (crashed or killed) — 4 times within a "
                            "minute, not loaded again\n"))
      << log;
  // The offline screen is no student page: the lock holds.
  capture_log([&] { shell::handle_main_page_load(app_, "main", "ostrelin://offline", platform::PageLoad::Finished); });
  // Loading the offline screen does not release the lock.
  EXPECT_TRUE(shell::WRITING_LOCKED.load());
}

// ---- the student page's loads ----

struct LoadCase {
  const char* name;
  // Window label the load is reported for; only the exact label "main" counts.
  const char* label;
  const char* url;
  platform::PageLoad kind;
  // Whether the lock is held before the load.
  bool locked;
  bool student_page;  // counts as the student page: hides the dictionaries, releases the lock
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class PageLoadTest : public LockdownTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PageLoadTest, OnlyTheStudentHostInMainCounts) {
  const auto& c = GetParam();
  app_.add_window("Ordnett", true);
  // The lock is set as the case asks; the open flag is always set.
  shell::WRITING_LOCKED.store(c.locked);
  shell::SKRIVEPROVE_OPEN.store(true);
  if (c.locked) {
    // The shortcut is registered only when locked, so shortcut and lock agree before the load.
    ASSERT_TRUE(app_.register_shortcut("cmd+q").ok());
  }
  plant_marker();

  const auto log = capture_log([&] { shell::handle_main_page_load(app_, c.label, c.url, c.kind); });
  app_.drain();

  // For example, student_unlocked has student_page true and locked false. So releases is false and
  // no release line is logged, but the dictionary window is still hidden.
  const bool finished = c.kind == platform::PageLoad::Finished;
  const bool releases = c.student_page && c.locked;
  EXPECT_TRUE(contains(log, std::string("[boot] page-load finished=") + (finished ? "true" : "false") +
                                " label=" + c.label + " url=" + c.url + "\n"))
      << log;
  // MAIN_PAGE_LOADED is set only by a Finished load of the student page; student_started leaves it
  // false.
  EXPECT_EQ(shell::MAIN_PAGE_LOADED.load(), c.student_page && finished);
  EXPECT_EQ(shell::WRITING_LOCKED.load(), c.locked && !releases);
  EXPECT_EQ(app_.is_shortcut_registered("cmd+q"), c.locked && !releases);
  // Any student-page load hides the dictionary window, locked or not.
  EXPECT_EQ(app_.is_visible("Ordnett"), !c.student_page);
  EXPECT_EQ(contains(log, std::string("[Security] main document loaded (") + c.url +
                              ") — releasing the writing lock\n"),
            releases)
      << log;
  EXPECT_EQ(contains(log, "[Security] writing phase unlocked (page load) — exit allowed\n"), releases) << log;
  // A reload ends the lock, not the test: the marker and the open test stay.
  EXPECT_TRUE(shell::SKRIVEPROVE_OPEN.load());
  EXPECT_TRUE(marker_present());
}

using L = platform::PageLoad;
// The host is matched without regard to case, while path, query, fragment and port are ignored. A
// longer host, a sub-host, the host inside a query, the host as user info, and the label "Main" do
// not count.
INSTANTIATE_TEST_SUITE_P(
    Loads, PageLoadTest,
    ::testing::Values(
        LoadCase{"student_started", "main", "https://elev.ostrelin.example/elev", L::Started, true, true},
        LoadCase{"student_finished", "main", "https://elev.ostrelin.example/elev", L::Finished, true, true},
        LoadCase{"student_unlocked", "main", "https://elev.ostrelin.example/elev", L::Finished, false, true},
        LoadCase{"other_path", "main", "https://elev.ostrelin.example/elev/fokus?x=1#y", L::Started, true, true},
        LoadCase{"upper_case_host", "main", "https://ELEV.Ostrelin.EXAMPLE/", L::Finished, true, true},
        LoadCase{"with_port", "main", "https://elev.ostrelin.example:8443/elev", L::Finished, true, true},
        LoadCase{"sign_in_host", "main", "https://login.example/elev", L::Finished, true, false},
        LoadCase{"longer_host", "main", "https://elev.ostrelin.example.evil.example/elev", L::Finished, true, false},
        LoadCase{"sub_host", "main", "https://x.elev.ostrelin.example/elev", L::Started, true, false},
        LoadCase{"host_in_query", "main", "https://evil.example/?u=https://elev.ostrelin.example/", L::Finished,
                 true, false},
        LoadCase{"user_info", "main", "https://elev.ostrelin.example@evil.example/", L::Finished, true, false},
        LoadCase{"offline_screen", "main", "ostrelin://offline", L::Finished, true, false},
        LoadCase{"blank", "main", "about:blank", L::Finished, true, false},
        LoadCase{"other_window", "Ressurs", "https://elev.ostrelin.example/elev", L::Finished, true, false},
        LoadCase{"label_case", "Main", "https://elev.ostrelin.example/elev", L::Started, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the main window's navigations, as the engine reports them

// One navigation of the main window: its steps as the engine reports them.
struct NavCase {
  const char* name;
  // The engine's reports for one navigation, replayed in order.
  std::vector<platform::DocumentEvent> events;
  bool releases;  // the student page committed: the lock goes
};
void PrintTo(const NavCase& c, std::ostream* os) { *os << c.name; }

// Not derived from LockdownTest. It builds the shell state and a main window wired like setup, so
// document events reach the student-page handler through the window.
class MainNavigationTest : public ::testing::TestWithParam<NavCase> {
 protected:
  void SetUp() override {
    shell_test::reset_shell_state();
    shell::build_shell_state(app_);
    // The main window's loads reach the student-page handler, as setup wires them.
    platform::WindowSpec spec;
    spec.label = "main";
    spec.on_page_load = shell::handle_main_page_load;
    ASSERT_TRUE(app_.create_window(std::move(spec)).ok());
    // Main starts on the committed student page with its origin, as a real launch would.
    capture_log([&] { app_.show_document("main", shell_test::kStudentUrl, shell_test::kStudentOrigin); });
  }
  // The shell's state is global, so it is reset to keep it out of other tests.
  void TearDown() override { shell_test::reset_shell_state(); }
  shell_test::FakeApp app_{shell_test::shell_builder()};
};

TEST_P(MainNavigationTest, OnlyACommittedStudentPageReleasesTheLock) {
  const auto& c = GetParam();
  auto box = std::make_shared<AnswerBox>();
  capture_log([&] {
    ASSERT_TRUE(shell::dispatch_command(app_, shell_test::make_call("main", "begin_lockdown", json::object(), box)));
    ASSERT_TRUE(app_.pump_until([&] { return box->get().has_value(); }, 6s));
  });
  ASSERT_TRUE(shell::WRITING_LOCKED.load());
  const auto log = capture_log([&] {
    for (const auto& e : c.events) app_.document("main", e);
    // Runs the handlers that the replayed events queued for the main thread.
    app_.drain();
  });
  EXPECT_EQ(shell::WRITING_LOCKED.load(), !c.releases) << log;
  EXPECT_EQ(app_.is_shortcut_registered("cmd+q"), !c.releases);
  EXPECT_EQ(contains(log, "releasing the writing lock"), c.releases) << log;
  // Ctrl+Q reaches the Cmd+Q shortcut; it quits only once the lock is gone.
  if (!c.releases) {
    const auto quit = capture_log([&] {
      // Ctrl+Q in main must be taken as handled.
      EXPECT_TRUE(app_.key("main", platform::KeyPress{U'q', platform::kControl, true}));
      app_.drain();
    });
    EXPECT_TRUE(contains(quit, "[Security] Cmd+Q REFUSED — writing phase is locked\n")) << quit;
    // Nothing may have emitted app-quitting or exited. rfind with position 0 tests for the "exit:"
    // prefix.
    for (const auto& entry : app_.timeline()) EXPECT_TRUE(entry != "emit:app-quitting" && entry.rfind("exit:", 0) != 0) << entry;
  }
}

using K = platform::DocumentEvent::Kind;
// A std::string, so the table below can build addresses with +.
const std::string kStudent = shell_test::kStudentUrl;
// Only a Committed event of the student page releases the lock. A student address reported by
// AddressChanged, LoadStarted or Finished does not, nor does another host's commit.
INSTANTIATE_TEST_SUITE_P(
    Navigations, MainNavigationTest,
    ::testing::Values(
        // The engine names the student page while a navigation that never commits runs.
        NavCase{"top_level_data",
                {{K::LoadStarted, kStudent}, {K::AddressChanged, kStudent}, {K::Failed, "data:text/html,hei"},
                 {K::Finished, kStudent}},
                false},
        NavCase{"download",
                {{K::LoadStarted, kStudent}, {K::AddressChanged, kStudent},
                 {K::Failed, "https://elev.ostrelin.example/x.bin"}, {K::Finished, kStudent}},
                false},
        NavCase{"no_content", {{K::LoadStarted, kStudent}, {K::Failed, kStudent + "/204"}, {K::Finished, kStudent}},
                false},
        NavCase{"dropped_connection_on_another_host",
                {{K::LoadStarted, kStudent}, {K::AddressChanged, kStudent}, {K::Failed, "https://ordbok.example/"},
                 {K::Finished, kStudent}},
                false},
        NavCase{"another_host_commits",
                {{K::LoadStarted, kStudent}, {K::Committed, "https://ordbok.example/", "https://ordbok.example"},
                 {K::Finished, "https://ordbok.example/"}},
                false},
        // A reload of the student page: the lock goes as the new page commits.
        NavCase{"student_page_reloaded",
                {{K::LoadStarted, kStudent}, {K::Committed, kStudent, shell_test::kStudentOrigin},
                 {K::Finished, kStudent}},
                true}),
    [](const auto& info) { return std::string(info.param.name); });

// A page of another host in the main window (the dictionary host it may show)
// calls while the shell takes the window back to the student page.
TEST(MainNavigation, TheOutgoingPageNeverBorrowsTheRightsOfTheAddressBeingLoaded) {
  // A plain TEST with no fixture, so it resets the global state itself.
  shell_test::reset_shell_state();
  shell_test::FakeApp app{shell_test::shell_builder()};
  app.add_window("main");
  // Main shows a committed page of another host, with that host's origin.
  app.show_document("main", "https://ordbok.example/elev/", "https://ordbok.example");
  // Each call checks that load_recovery is refused from main at that step; when names the step in
  // failures.
  const auto refused = [&](const char* when) {
    std::optional<std::string> a;
    capture_log([&] { a = app.page_call("main", "load_recovery"); });
    EXPECT_EQ(a, std::optional<std::string>(R"({"err":"Command load_recovery not allowed from this window"})"))
        << when;
  };
  refused("before");
  using E = platform::DocumentEvent;
  // The navigation has been requested, but nothing is committed yet.
  ASSERT_TRUE(app.navigate("main", "https://elev.ostrelin.example/elev?kode=ABC234").ok());
  refused("asked");
  // The web view names the address it loads, and its origin, while the old page still runs.
  app.document("main",
               {E::Kind::AddressChanged, "https://elev.ostrelin.example/elev?kode=ABC234", shell_test::kStudentOrigin});
  refused("address shown");
  app.document("main", {E::Kind::LoadStarted, "https://elev.ostrelin.example/elev?kode=ABC234"});
  refused("loading");
  app.document("main", {E::Kind::Failed, "https://elev.ostrelin.example/elev?kode=ABC234"});
  app.document("main", {E::Kind::Finished, "https://elev.ostrelin.example/elev?kode=ABC234"});
  // The load failed without committing, so the old page keeps its own rights.
  refused("failed");
  // The student page itself, once it has committed, has every command.
  app.show_document("main", "https://elev.ostrelin.example/elev", "https://elev.ostrelin.example");
  std::optional<std::string> answer;
  capture_log([&] { answer = app.page_call("main", "log_to_terminal", {{"msg", "hei"}}); });
  // The command runs and answers ok with null.
  EXPECT_EQ(answer, std::optional<std::string>(R"({"ok":null})"));
  // Resets again so this test's state cannot reach the tests after it.
  shell_test::reset_shell_state();
}

}  // namespace
