// The quit paths under every combination of the writing lock, the open test and
// the guarded launch; the shortcut and menu filters; the run-event log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "guard/guard.h"
#include "shell/ipc.h"
#include "shell/quit.h"
#include "shell/setup.h"
#include "support.h"

namespace {

using nlohmann::json;
using shell_test::AnswerBox;
using shell_test::capture_log;
using shell_test::contains;
using shell_test::FakeApp;
using namespace std::chrono_literals;

// Fixture for the single-case quit tests; it inherits the ShellTest setup, which resets the shared
// flags and shows the student page in "main" before each test.
class QuitTest : public shell_test::ShellTest {};

// How long a path that must not end the process gets to prove it does not.
constexpr auto kNoExitWait = 100ms;
// Upper bound given to wait_exit only when a case expects the process to end; every other case
// waits just kNoExitWait, so the 40-case table stays quick.
constexpr auto kExitWait = 3s;

// The five entry points that can end the shell; each value selects one branch of the switch in
// QuitPath.
enum class Path { Menu, Shortcut, ExitRequest, MainWindowClose, ExitApp };

// What each quit path is supposed to do.
struct PathRow {
  Path path;
  const char* name;
  // ExitApp is the only row with false here, so exit_app still quits while the writing phase is
  // locked.
  bool refused_while_locked;
  bool clears_marker;   // applies the three-flag rule
  bool ends_process;    // by itself, when not refused
  bool says_quitting;   // "app-quitting" before the end
  // Null only for exit_app, and that row is never refused, so the test never builds a string from
  // this null.
  const char* refused_line;
  const char* allowed_line;
};

// ExitRequest and MainWindowClose have ends_process false because their handlers only set or leave
// the prevented flag, which the test checks instead of an exit. MainWindowClose alone has
// clears_marker false, so closing the main window never removes the marker.
const PathRow kPaths[] = {
    {Path::Menu, "menu", true, true, true, true, "[Security] Quit (Cmd+Q) REFUSED — writing phase is locked",
     "[Security] Quit (Cmd+Q) while unlocked — quitting"},
    {Path::Shortcut, "shortcut", true, true, true, true, "[Security] Cmd+Q REFUSED — writing phase is locked",
     "[Security] Cmd+Q while unlocked — quitting"},
    {Path::ExitRequest, "exit_request", true, true, false, false,
     "[Security] ExitRequested REFUSED — writing phase is locked",
     "[Security] ExitRequested while unlocked — allowing"},
    {Path::MainWindowClose, "main_window_close", true, false, false, false,
     "[Security] window CloseRequested REFUSED — writing phase is locked",
     "[Security] window CloseRequested while unlocked — allowing"},
    {Path::ExitApp, "exit_app", false, true, true, false, nullptr, "[CMD] exit_app called"},
};

// The three process-wide flags stored before each quit; all_flags yields all eight combinations.
struct Flags {
  bool locked, open, guarded;
};
// These PrintTo overloads make gtest name parameters in failure output instead of dumping their
// bytes.
void PrintTo(const PathRow& r, std::ostream* os) { *os << r.name; }
void PrintTo(const Flags& f, std::ostream* os) {
  *os << "locked=" << f.locked << " open=" << f.open << " guarded=" << f.guarded;
}

using QuitCase = std::tuple<PathRow, Flags>;

// Parameterised over every (path row, flags) pair: 5 rows times 8 flag sets gives 40 cases.
class ThreeFlagTest : public shell_test::ShellTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(ThreeFlagTest, QuitPath) {
  const auto& [row, flags] = GetParam();
  listen("app-quitting");
  plant_marker();
  ASSERT_TRUE(marker_present());
  shell::WRITING_LOCKED.store(flags.locked);
  shell::SKRIVEPROVE_OPEN.store(flags.open);
  guard::GUARDED_LAUNCH.store(flags.guarded);

  // Example: Menu with locked=true gives refused=true, so the marker stays and no exit is
  // expected, whatever open and guarded are.
  const bool refused = row.refused_while_locked && flags.locked;
  // Example: unlocked and closed but guarded makes all_clear false, so Menu still ends the process
  // yet must leave the marker in place.
  const bool all_clear = !flags.locked && !flags.open && !flags.guarded;
  const bool marker_goes = !refused && row.clears_marker && all_clear;
  const bool ends = !refused && row.ends_process;

  // Stays false for paths that carry no prevented flag; it is compared only for ExitRequest and
  // MainWindowClose.
  bool prevented = false;
  // Shared with the detached thread, which holds its own copy of the pointer, so the box lives on
  // after the test returns.
  auto box = std::make_shared<AnswerBox>();
  // Remains nullopt when no exit is seen within the chosen wait.
  std::optional<int> code;
  // The wait runs inside the capture, so log lines written up to the exit are collected as well.
  const std::string log = capture_log([&] {
    switch (row.path) {
      case Path::Menu:
        // The same id the app menu gives its Quit item, as the AppMenu test checks.
        shell::handle_menu_event(app_, "ostrelin-quit");
        break;
      case Path::Shortcut:
        shell::handle_global_shortcut(
            app_, {*platform::parse_accelerator("cmd+q"), platform::ShortcutState::Pressed});
        break;
      case Path::ExitRequest: {
        platform::RunEvent e{platform::RunEvent::Kind::ExitRequested};
        // The handler refuses by setting this shared atomic; the test reads it back after the call
        // returns.
        e.prevented = std::make_shared<std::atomic<bool>>(false);
        shell::handle_run_event(app_, e);
        prevented = e.prevented->load();
        break;
      }
      case Path::MainWindowClose: {
        platform::WindowEvent e{platform::WindowEvent::Kind::CloseRequested};
        e.prevented = std::make_shared<std::atomic<bool>>(false);
        shell::handle_main_window_event(app_, e);
        prevented = e.prevented->load();
        break;
      }
      case Path::ExitApp:
        // The command never returns: it runs where the process may be held for good.
        std::thread([this, box] {
          shell::dispatch_command(app_, shell_test::make_call("main", "exit_app", json::object(), box));
        }).detach();
        break;
    }
    // Expected exits get up to kExitWait; the rest get kNoExitWait to show that nothing ends the
    // process.
    code = app_.wait_exit(ends ? kExitWait : kNoExitWait);
  });

  // Exit code 0 exactly when the case should end the process, and no exit at all otherwise.
  EXPECT_EQ(code, ends ? std::optional<int>(0) : std::nullopt);
  EXPECT_EQ(marker_present(), !marker_goes);
  if (row.path == Path::ExitRequest || row.path == Path::MainWindowClose) {
    EXPECT_EQ(prevented, refused);
  }
  // Exactly one of the row's two lines applies; each must be a whole line, hence the appended
  // newline.
  if (refused) {
    EXPECT_TRUE(contains(log, std::string(row.refused_line) + "\n")) << log;
  } else {
    EXPECT_TRUE(contains(log, std::string(row.allowed_line) + "\n")) << log;
  }
  // The guard line must appear exactly when the marker goes, so a quit with any flag set must not
  // log it.
  EXPECT_EQ(contains(log, "[Guard] marker cleared"), marker_goes) << log;

  // The fake app's ordered record of emits and exits, used to check that "app-quitting" reaches
  // the page before the exit.
  const auto timeline = app_.timeline();
  const auto quitting = std::find(timeline.begin(), timeline.end(), "event:main:app-quitting");
  const auto exit = std::find(timeline.begin(), timeline.end(), "exit:0");
  // Only Menu and Shortcut announce quitting, and only when they actually end the process;
  // exit_app ends without the event.
  EXPECT_EQ(quitting != timeline.end(), ends && row.says_quitting);
  if (quitting != timeline.end()) {
    // If no "exit:0" entry exists, exit equals end, so its index is the size and the comparison
    // still holds.
    EXPECT_LT(quitting - timeline.begin(), exit - timeline.begin());
  }
  // Nobody answers a page that is going away.
  EXPECT_EQ(box->count(), 0);
  // The flags are read, never written, by a quit.
  EXPECT_EQ(shell::WRITING_LOCKED.load(), flags.locked);
  EXPECT_EQ(shell::SKRIVEPROVE_OPEN.load(), flags.open);
  EXPECT_EQ(guard::GUARDED_LAUNCH.load(), flags.guarded);
  EXPECT_EQ(app_.backend().quit_loops(), 0);
}

// Bit 0 is locked, bit 1 open, bit 2 guarded; for example i=5 gives locked and guarded, but not
// open.
std::vector<Flags> all_flags() {
  std::vector<Flags> out;
  for (int i = 0; i < 8; ++i) out.push_back({(i & 1) != 0, (i & 2) != 0, (i & 4) != 0});
  return out;
}

// Names such as "menu_locked_closed_unguarded"; gtest needs each one unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllPaths, ThreeFlagTest,
                         ::testing::Combine(::testing::ValuesIn(kPaths), ::testing::ValuesIn(all_flags())),
                         [](const auto& info) {
                           const auto& row = std::get<0>(info.param);
                           const auto& f = std::get<1>(info.param);
                           return std::string(row.name) + (f.locked ? "_locked" : "_unlocked") +
                                  (f.open ? "_open" : "_closed") + (f.guarded ? "_guarded" : "_unguarded");
                         });

// ---- which shortcut events may quit at all ----

struct ShortcutCase {
  const char* accelerator;
  platform::ShortcutState state;
  // Whether the event should end the process; with every flag clear, a quit also removes the
  // marker.
  bool quits;
  // Searched for as a substring, so "state=Released\n" matches the tail of the handler line
  // itself.
  const char* line;  // the decisive log line
};
void PrintTo(const ShortcutCase& c, std::ostream* os) {
  *os << c.accelerator << (c.state == platform::ShortcutState::Pressed ? " pressed" : " released");
}

class ShortcutTest : public shell_test::ShellTest, public ::testing::WithParamInterface<ShortcutCase> {};

// Every event first logs the handler line with its key code and state, then the line that decides
// the case.
TEST_P(ShortcutTest, OnlyAPressOfCommandQAloneQuits) {
  const auto& c = GetParam();
  plant_marker();
  const auto accel = platform::parse_accelerator(c.accelerator);
  // A failed parse would make the dereference below undefined, so the case stops here instead.
  ASSERT_TRUE(accel) << c.accelerator;
  std::optional<int> code;
  const auto log = capture_log([&] {
    shell::handle_global_shortcut(app_, {*accel, c.state});
    code = app_.wait_exit(c.quits ? kExitWait : kNoExitWait);
  });
  const std::string state = c.state == platform::ShortcutState::Pressed ? "Pressed" : "Released";
  // The key code comes from the parsed accelerator, for example "KeyQ" for cmd+q, as the release
  // test below shows.
  EXPECT_TRUE(contains(log, "[SHORTCUT] handler fired key=" + accel->code + " state=" + state + "\n")) << log;
  EXPECT_TRUE(contains(log, c.line)) << log;
  EXPECT_EQ(code.has_value(), c.quits);
  // All flags are clear, so only a quit removes the marker.
  EXPECT_EQ(marker_present(), !c.quits);
}

using S = platform::ShortcutState;
// cmd, meta and cmd+meta on Q all quit; shift, alt or ctrl on Q, or Q alone, are blocked, as are
// other keys; releases quit nothing.
INSTANTIATE_TEST_SUITE_P(
    Events, ShortcutTest,
    ::testing::Values(
        ShortcutCase{"cmd+q", S::Pressed, true, "[Security] Cmd+Q while unlocked — quitting"},
        ShortcutCase{"meta+q", S::Pressed, true, "[Security] Cmd+Q while unlocked — quitting"},
        ShortcutCase{"cmd+meta+q", S::Pressed, true, "[Security] Cmd+Q while unlocked — quitting"},
        ShortcutCase{"cmd+q", S::Released, false, "state=Released\n"},
        ShortcutCase{"cmd+p", S::Pressed, false, "[Security] Blocked system shortcut\n"},
        ShortcutCase{"cmd+p", S::Released, false, "state=Released\n"},
        ShortcutCase{"cmd+shift+q", S::Pressed, false, "[Security] Blocked Q shortcut with unexpected modifiers\n"},
        ShortcutCase{"cmd+alt+q", S::Pressed, false, "[Security] Blocked Q shortcut with unexpected modifiers\n"},
        ShortcutCase{"cmd+ctrl+q", S::Pressed, false, "[Security] Blocked Q shortcut with unexpected modifiers\n"},
        ShortcutCase{"ctrl+q", S::Pressed, false, "[Security] Blocked Q shortcut with unexpected modifiers\n"},
        ShortcutCase{"q", S::Pressed, false, "[Security] Blocked Q shortcut with unexpected modifiers\n"},
        ShortcutCase{"cmd+w", S::Pressed, false, "[Security] Blocked system shortcut\n"}));

// Exact equality, so a release writes the handler line and nothing else.
TEST_F(QuitTest, AReleaseLogsNothingBeyondTheHandlerLine) {
  const auto log = capture_log([&] {
    shell::handle_global_shortcut(app_, {*platform::parse_accelerator("cmd+q"), S::Released});
  });
  EXPECT_EQ(log, "[SHORTCUT] handler fired key=KeyQ state=Released\n");
}

// ---- menu items other than Quit ----

TEST_F(QuitTest, OnlyTheQuitItemQuits) {
  // Planted so that the final check proves none of the items ended the shell or cleared the
  // marker.
  plant_marker();
  struct Item {
    const char* id;
    std::string log;
  };
  // "Ostrelin-Quit" and the empty id show that the Quit match is exact and case-sensitive; only
  // the print item logs a second line.
  const Item items[] = {
      {"ostrelin-print-blocked",
       "[MENU] event id=MenuId(\"ostrelin-print-blocked\")\n"
       "[Security] Cmd+P swallowed by the menu — printing stays blocked\n"},
      {"undo", "[MENU] event id=MenuId(\"undo\")\n"},
      {"Ostrelin-Quit", "[MENU] event id=MenuId(\"Ostrelin-Quit\")\n"},
      {"", "[MENU] event id=MenuId(\"\")\n"},
  };
  for (const auto& item : items) {
    const auto log = capture_log([&] { shell::handle_menu_event(app_, item.id); });
    EXPECT_EQ(log, item.log);
  }
  // After all four items, the process still has not ended within kNoExitWait.
  EXPECT_EQ(app_.wait_exit(kNoExitWait), std::nullopt);
  EXPECT_TRUE(marker_present());
}

// No fixture: the menu is built and inspected without any app.
TEST(AppMenu, QuitAndPrintItemsThenTheEditMenu) {
  const auto menu = shell::build_app_menu();
  ASSERT_EQ(menu.submenus.size(), 2u);
  const auto& app_menu = menu.submenus[0];
  EXPECT_EQ(app_menu.text, "Ostrelin - lumeravik");
  ASSERT_EQ(app_menu.items.size(), 2u);
  EXPECT_EQ(app_menu.items[0].id, "ostrelin-quit");
  EXPECT_EQ(app_menu.items[0].text, "Avslutt");
  // Both sides go through parse_accelerator, so a spelling such as "Cmd+Q", as the setup test sees
  // it, compares equal to "cmd+q".
  EXPECT_EQ(*platform::parse_accelerator(app_menu.items[0].accelerator), *platform::parse_accelerator("cmd+q"));
  EXPECT_TRUE(app_menu.items[0].enabled);
  EXPECT_EQ(app_menu.items[1].id, "ostrelin-print-blocked");
  EXPECT_EQ(app_menu.items[1].text, "Utskrift er sperret");
  EXPECT_EQ(*platform::parse_accelerator(app_menu.items[1].accelerator), *platform::parse_accelerator("cmd+p"));
  using K = platform::MenuItem::Kind;
  const auto& edit = menu.submenus[1];
  EXPECT_EQ(edit.text, "Rediger");
  std::vector<K> kinds;
  for (const auto& i : edit.items) kinds.push_back(i.kind);
  // Order matters: undo and redo, a separator, then cut, copy, paste and select-all.
  EXPECT_EQ(kinds, (std::vector<K>{K::Undo, K::Redo, K::Separator, K::Cut, K::Copy, K::Paste, K::SelectAll}));
}

// ---- run events and main-window events that are only logged ----

struct LoggedEventCase {
  platform::RunEvent::Kind kind;
  const char* label;
  // Used only for Window-kind events; the Exit row sets Moved, and its expected line does not
  // mention it.
  platform::WindowEvent::Kind window_kind;
  bool locked;
  // Null means the log must be exactly empty.
  const char* line;  // nullptr: nothing is logged
};
void PrintTo(const LoggedEventCase& c, std::ostream* os) { *os << "'" << c.label << "' " << (c.line ? c.line : "-"); }

class RunEventLogTest : public shell_test::ShellTest, public ::testing::WithParamInterface<LoggedEventCase> {};

// None of these events is an exit request, so the prevented flag must stay false even while
// locked.
TEST_P(RunEventLogTest, LogsClosesDestroysAndTheExit) {
  const auto& c = GetParam();
  shell::WRITING_LOCKED.store(c.locked);
  platform::RunEvent e{c.kind};
  e.label = c.label;
  e.window_event = platform::WindowEvent{c.window_kind};
  e.prevented = std::make_shared<std::atomic<bool>>(false);
  const auto log = capture_log([&] { shell::handle_run_event(app_, e); });
  EXPECT_EQ(log, c.line ? std::string(c.line) + "\n" : std::string());
  EXPECT_FALSE(e.prevented->load());
}

using RK = platform::RunEvent::Kind;
using WK = platform::WindowEvent::Kind;
// Closes and destroys are logged with the lock state, for the dictionary window as well as "main";
// moves, resizes and focus changes log nothing.
INSTANTIATE_TEST_SUITE_P(
    Events, RunEventLogTest,
    ::testing::Values(
        LoggedEventCase{RK::Exit, "", WK::Moved, true, "[Security] RunEvent::Exit — event loop is exiting"},
        LoggedEventCase{RK::Window, "Ordnett", WK::CloseRequested, true,
                        "[Security] RunEvent::WindowEvent Ordnett CloseRequested (locked=true)"},
        LoggedEventCase{RK::Window, "main", WK::Destroyed, false,
                        "[Security] RunEvent::WindowEvent main Destroyed (locked=false)"},
        LoggedEventCase{RK::Window, "main", WK::Moved, true, nullptr},
        LoggedEventCase{RK::Window, "main", WK::Resized, true, nullptr},
        LoggedEventCase{RK::Window, "main", WK::Focused, true, nullptr}));

// Even while locked, only CloseRequested is refused; every other main-window event passes and logs
// no close line.
TEST_F(QuitTest, MainWindowEventsOtherThanCloseAreNotRefused) {
  shell::WRITING_LOCKED.store(true);
  for (const auto kind : {WK::Moved, WK::Resized, WK::Focused, WK::Destroyed, WK::ScaleFactorChanged}) {
    platform::WindowEvent e{kind};
    e.prevented = std::make_shared<std::atomic<bool>>(false);
    const auto log = capture_log([&] { shell::handle_main_window_event(app_, e); });
    EXPECT_FALSE(e.prevented->load()) << e.debug();
    EXPECT_FALSE(contains(log, "CloseRequested")) << log;
  }
}

// Goes through the fake layer's close, which delivers CloseRequested to the handler registered for
// "main", instead of calling the handler directly.
TEST_F(QuitTest, ClosingTheMainWindowThroughTheLayerHonoursTheLock) {
  app_.on_window_event("main", [](platform::App& a, const platform::WindowEvent& e) {
    shell::handle_main_window_event(a, e);
  });
  plant_marker();
  shell::WRITING_LOCKED.store(true);
  // close() reports ok in both runs; whether the window actually went is read from has_window.
  capture_log([&] { ASSERT_TRUE(app_.close("main").ok()); });
  EXPECT_TRUE(app_.has_window("main"));
  shell::WRITING_LOCKED.store(false);
  capture_log([&] { ASSERT_TRUE(app_.close("main").ok()); });
  EXPECT_FALSE(app_.has_window("main"));
  // The main-window close path never clears the marker, even when it is allowed.
  EXPECT_TRUE(marker_present());
}

}  // namespace
