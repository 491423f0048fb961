// The setup step on the fake layer: the main window it builds, the menu and
// shortcut, the styling, and the boot watchdog's offline screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "../updater/http_server.h"
#include "config/deployment.h"
#include "delivery/converter.h"
#include "platform/process.h"
#include "shell/environment.h"
#include "shell/quit.h"
#include "shell/fokus_shell.h"
#include "shell/setup.h"
#include "windows/popups.h"
#include "support.h"

namespace {

using shell_test::capture_log;
using shell_test::contains;
using shell_test::FakeApp;
using namespace std::chrono_literals;

// Predicate for pump_until: true once "main" has been sent to the offline screen.
bool navigated_offline(const FakeApp& app) {
  const auto nav = app.window("main").navigations;
  return std::find(nav.begin(), nav.end(), "ostrelin://offline") != nav.end();
}

// Setup builds "main" itself, so the fake starts without windows.
class SetupTest : public ::testing::Test {
 protected:
  // Unsetting the skip variable means setup_app here goes through the update check, which the
  // manifest variables point at loopback.
  void SetUp() override {
    shell_test::reset_shell_state();
    // The update check asks a port where nobody listens, never the network.
    for (const char* v : {"OSTRELIN_TEST_PROD_MANIFEST", "OSTRELIN_TEST_STAGING_MANIFEST"})
      ::setenv(v, "http://127.0.0.1:1/latest.json", 1);
    ::unsetenv("OSTRELIN_SKIP_UPDATE");
  }
  // Restores the default converter, because setup_app configures it and the setting would outlive
  // the test.
  void TearDown() override {
    delivery::set_converter({});
    for (const char* v : {"OSTRELIN_TEST_PROD_MANIFEST", "OSTRELIN_TEST_STAGING_MANIFEST", "OSTRELIN_SKIP_UPDATE"})
      ::unsetenv(v);
    shell_test::reset_shell_state();
  }
  // Built with the shell's handlers and no windows, unlike ShellTest.
  FakeApp app_{shell_test::shell_builder()};
};

TEST_F(SetupTest, BuildsTheLockedDownMainWindowAndShowsTheOfflineScreenWhenNothingLoads) {
  {
    // The app-config env file selects staging, so the window URL and init script below must use
    // the staging origin.
    std::ofstream out(*app_.paths().app_config / "vexo-env.json");
    out << R"({"env":"staging"})";
  }
  const auto staging = shell::origins().staging;
  std::string log = capture_log([&] { ASSERT_TRUE(shell::setup_app(app_).ok()); });

  ASSERT_TRUE(app_.has_window("main"));
  const auto main = app_.window("main");
  // The student URL is the chosen origin followed by "/elev".
  EXPECT_EQ(main.spec.url, staging + "/elev");
  EXPECT_EQ(main.spec.title, "Ostrelin - lumeravik");
  EXPECT_FALSE(main.spec.resizable);
  EXPECT_TRUE(main.spec.maximized);
  EXPECT_FALSE(main.spec.decorations);
  ASSERT_TRUE(main.spec.init_script);
  EXPECT_TRUE(contains(*main.spec.init_script, "vexoEnv: \"staging\""));
  EXPECT_TRUE(contains(*main.spec.init_script, "vexoVersion: \"1.0.30\""));
  // No "__VEXO_" placeholder may remain once setup has filled in the env and version.
  EXPECT_FALSE(contains(*main.spec.init_script, "__VEXO_"));
  EXPECT_EQ(shell::launch_values().student_host, shell::url_host(staging));
  EXPECT_TRUE(contains(log, "[Setup] vexo shell base=" + staging + " env=staging version=1.0.30\n")) << log;
  EXPECT_TRUE(contains(log, "[STARTUP] AAC supported on this system: false\n")) << log;

  // Menu, Cmd+P and the lockdown styling are in place from the start.
  EXPECT_EQ(app_.menu().submenus.size(), 2u);
  EXPECT_TRUE(contains(log, "[Security] custom app menu installed — Quit is ours (Cmd+Q)\n")) << log;
  EXPECT_TRUE(app_.is_shortcut_registered("cmd+p"));
  // Only Cmd+P is registered globally; Cmd+Q reaches the shell through the menu accelerator
  // instead.
  EXPECT_FALSE(app_.is_shortcut_registered("cmd+q"));
  EXPECT_TRUE(contains(log, "[SHORTCUT] register cmd+p -> Ok(())\n")) << log;
  EXPECT_TRUE(main.simple_fullscreen);
  EXPECT_TRUE(main.always_on_top);
  EXPECT_EQ(main.placement.layer, platform::WindowLayer::Kiosk);
  EXPECT_TRUE(main.placement.every_workspace);
  EXPECT_TRUE(app_.kiosk_presentation());
  // No fonts directory exists under resources here, so there is no font line and the converter's
  // font dir stays empty; the guarded test below adds one.
  EXPECT_FALSE(contains(log, "[Fonts]")) << log;
  EXPECT_TRUE(delivery::converter().font_dir.empty());
  // PDFs come from the converter program beside the shell's binary.
  EXPECT_EQ(delivery::converter().program, platform::executable_path()->parent_path() / "ostrelin-docx2pdf");

  // The close handler is installed on the window itself.
  shell::WRITING_LOCKED.store(true);
  // The lock is honoured through the handler setup put on the window: while locked, the close
  // leaves "main" in place.
  capture_log([&] { EXPECT_TRUE(app_.close("main").ok()); });
  EXPECT_TRUE(app_.has_window("main"));
  shell::WRITING_LOCKED.store(false);

  // No page load is reported, so the watchdog wakes at 5s with loaded=false and navigates offline;
  // 9s leaves room past that.
  log = capture_log([&] { EXPECT_TRUE(app_.pump_until([&] { return navigated_offline(app_); }, 9s)); });
  EXPECT_TRUE(contains(log, "[boot] watchdog woke after 5s: loaded=false\n")) << log;
  EXPECT_TRUE(contains(log, "[boot] the student site never loaded — navigating to ostrelin://offline\n")) << log;
}

// "main" must be the first window built when the runtime is first used, and its first navigation
// must be the student URL.
TEST_F(SetupTest, TheMainViewsLoadIsAskedForBeforeTheRuntimeIsFirstUsed) {
  // The runtime starts its threads with its first task; the student page's load goes first.
  (void)capture_log([&] { ASSERT_TRUE(shell::setup_app(app_).ok()); });
  const auto built = app_.windows_when_runtime_first_used();
  ASSERT_TRUE(built);
  ASSERT_FALSE(built->empty());
  EXPECT_EQ(built->front(), "main");
  EXPECT_EQ(app_.window("main").navigations.front(), shell::launch_values().student_url);
}

TEST_F(SetupTest, TheDictionarysPageLoadsOnlyOnceTheStudentPageHasLoaded) {
  (void)capture_log([&] { ASSERT_TRUE(shell::setup_app(app_).ok()); });
  const auto hook = app_.window("main").spec.on_page_load;
  ASSERT_TRUE(hook);
  const std::string student = shell::launch_values().student_url;
  // drain runs queued work first, so any navigation the hook scheduled is visible.
  const auto dictionary_loads = [&] {
    app_.drain();
    return app_.window("Ordnett").navigations;
  };
  // Neither at start-up nor while the student page is still loading, nor for another page's load.
  EXPECT_EQ(dictionary_loads(), std::vector<std::string>{});
  (void)capture_log([&] {
    // A Started load of the student page and a Finished load of another page must each leave the
    // dictionary window untouched.
    hook(app_, "main", student, platform::PageLoad::Started);
    hook(app_, "main", "https://elsewhere.example/", platform::PageLoad::Finished);
  });
  EXPECT_EQ(dictionary_loads(), std::vector<std::string>{});

  (void)capture_log([&] { hook(app_, "main", student, platform::PageLoad::Finished); });
  const auto once = dictionary_loads();
  ASSERT_EQ(once.size(), 1u);
  // rfind with position 0 is a prefix test: the one load must target the dictionary site.
  EXPECT_EQ(once.front().rfind("https://www.ordnett.example", 0), 0u) << once.front();
  EXPECT_FALSE(app_.is_visible("Ordnett"));
  // The student page loading again loads nothing more.
  (void)capture_log([&] { hook(app_, "main", student, platform::PageLoad::Finished); });
  // A second Finished load of the student page adds no navigation, and the window stays hidden.
  EXPECT_EQ(dictionary_loads(), once);
}

// A fresh test-in-progress marker at start-up makes the launch guarded; the student page then
// opens on the prod origin.
TEST_F(SetupTest, AGuardedLaunchOpensTheStudentPageAndALoadKeepsTheOfflineScreenAway) {
  // With a fonts directory under resources, setup logs the font variable and hands that directory
  // to the converter.
  std::filesystem::create_directories(*app_.paths().resources / "fonts");
  {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::ofstream(*app_.paths().app_data / "test-in-progress") << now.count();
  }
  std::string log = capture_log([&] { ASSERT_TRUE(shell::setup_app(app_).ok()); });
  EXPECT_TRUE(guard::GUARDED_LAUNCH.load());
  const auto main = app_.window("main");
  EXPECT_EQ(main.spec.url, shell::origins().prod + "/elev");
  EXPECT_TRUE(contains(*main.spec.init_script, "vexoEnv: \"prod\""));
  const auto fonts = (*app_.paths().resources / "fonts").string();
  EXPECT_TRUE(contains(log, "[Fonts] OSTRELIN_DOCX2PDF_FONT_DIR=" + fonts + "\n")) << log;
  EXPECT_EQ(delivery::converter().font_dir, fonts);

  // The window's own page-load hook is the student-page handler.
  ASSERT_TRUE(main.spec.on_page_load);
  // A Finished load of a page under the student URL sets MAIN_PAGE_LOADED, so the watchdog finds
  // loaded=true at 5s and pump_until stays false through 7s.
  capture_log([&] { main.spec.on_page_load(app_, "main", main.spec.url + "/fokus", platform::PageLoad::Finished); });
  EXPECT_TRUE(shell::MAIN_PAGE_LOADED.load());

  log = capture_log([&] { EXPECT_FALSE(app_.pump_until([&] { return navigated_offline(app_); }, 7s)); });
  EXPECT_TRUE(contains(log, "[boot] watchdog woke after 5s: loaded=true\n")) << log;
  EXPECT_FALSE(contains(log, "navigating to")) << log;
}

TEST_F(SetupTest, AnUpdateThatTakesOverBuildsNoMainWindowButAnswersQuit) {
  // Pointing the prod channel at a local server needs the test hooks, so other builds skip the
  // test.
  if (!config::kTestHooks) GTEST_SKIP() << "needs a test build to point the channel at a local server";
  updater_test::HttpServer server;
  // The manifest offers 9.0 for both Linux targets, newer than the running 1.0.30, with a
  // placeholder url and signature.
  server.route("/latest.json", {200, R"({"version":"9.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"},)"
                                     R"("linux-aarch64":{"url":"u","signature":"s"}}})"});
  ::setenv("OSTRELIN_TEST_PROD_MANIFEST", server.url("/latest.json").c_str(), 1);
  // A bundle the update could replace: the test binary itself runs from none.
  const auto bundle = app_.root() / "Applications" / "X.app";
  std::filesystem::create_directories(bundle);
  ::setenv("OSTRELIN_TEST_UPDATE_BUNDLE", bundle.c_str(), 1);
  // The failing install writes to stderr; it is captured and then dropped so it stays out of the
  // test output.
  testing::internal::CaptureStderr();
  const std::string log = capture_log([&] { ASSERT_TRUE(shell::setup_app(app_).ok()); });
  ::unsetenv("OSTRELIN_TEST_UPDATE_BUNDLE");
  EXPECT_TRUE(contains(log, "[Update] 9.0 available (running 1.0.30) — installing before anything else\n")) << log;
  EXPECT_TRUE(contains(log, "[Setup] Quit (Cmd+Q) answers while the launch is taken over\n")) << log;
  EXPECT_FALSE(contains(log, "[SHORTCUT]")) << log;
  // Once the update takes over, setup builds the "oppdaterer" window instead of "main" and
  // registers no shortcut.
  EXPECT_FALSE(app_.has_window("main"));
  EXPECT_TRUE(app_.has_window("oppdaterer"));
  EXPECT_FALSE(app_.is_shortcut_registered("cmd+p"));
  // The offered package's address leads nowhere: the install fails and restarts.
  ASSERT_TRUE(app_.pump_until([&] { return !app_.timeline().empty() && app_.timeline().back() == "restart"; }, 10s));
  testing::internal::GetCapturedStderr();

  // Cmd+Q is the menu's Quit, and nothing is locked: the process ends.
  ASSERT_FALSE(app_.menu().submenus.empty());
  EXPECT_EQ(app_.menu().submenus[0].items[0].accelerator, "Cmd+Q");
  // Item 0 is the Quit item; with every flag clear, activating it ends the process with code 0.
  capture_log([&] { shell::handle_menu_event(app_, app_.menu().submenus[0].items[0].id); });
  EXPECT_EQ(app_.wait_exit(5s), 0);
}

// The whole shell over the fake layer: start-up itself and every handler run()
// hands the layer, run events included, with the student page shown in "main".
class WholeShell : public ::testing::Test {
 protected:
  // Resets flags and the popup count, skips the update, then runs setup_app and shows the student
  // page in "main".
  void SetUp() override {
    shell_test::reset_shell_state();
    windows::POPUP_COUNT.store(0);
    ::setenv("OSTRELIN_SKIP_UPDATE", "1", 1);
    (void)capture_log([&] {
      ASSERT_TRUE(shell::setup_app(app_).ok());
      app_.show_document("main", shell::launch_values().student_url, shell_test::kStudentOrigin);
    });
  }
  void TearDown() override {
    ::unsetenv("OSTRELIN_SKIP_UPDATE");
    delivery::set_converter({});
    shell_test::reset_shell_state();
  }
  static platform::Builder handlers() {
    platform::Builder b = shell::shell_handlers();
    // Nulled so the layer does not run setup_app a second time on top of SetUp's own call.
    b.setup = nullptr;  // the test runs start-up itself
    return b;
  }
  void open_popup(const std::string& label, const std::string& url) {
    (void)capture_log([&] {
      // The main page asks for the popup through the IPC gate and must get {"ok":null}; drain then
      // lets the window be built.
      ASSERT_EQ(app_.page_call("main", "open_popup", {{"url", url}, {"label", label}}),
                std::optional<std::string>(R"({"ok":null})"));
      app_.drain();
    });
    ASSERT_TRUE(app_.has_window(label));
  }

  FakeApp app_{handlers()};
};

// Counts occurrences of part, resuming the search after each match; for example "aa" in "aaaa"
// counts 2.
long lines_with(const std::string& log, const std::string& part) {
  long n = 0;
  for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + part.size())) ++n;
  return n;
}

// Closing the auth popup must log the focus grace exactly once, emit all-popups-closed, and set a
// teardown deadline.
TEST_F(WholeShell, APopupGoingAwayOpensTheFocusGraceOnce) {
  open_popup("VexoAuth", "https://accounts.google.example/a");
  const std::string log = capture_log([&] {
    ASSERT_TRUE(app_.close("VexoAuth").ok());
    app_.drain();
  });
  EXPECT_FALSE(app_.has_window("VexoAuth"));
  EXPECT_EQ(lines_with(log, "[app-focus] a window going away"), 1) << log;
  EXPECT_TRUE(contains(log, "[open_popup/main] emitting all-popups-closed\n")) << log;
  EXPECT_GT(shell::fokus_of(app_).app_focus.teardown_until_ms(), 0u);
}

TEST_F(WholeShell, TheResourceWindowsCoverIsInstalledOnBuildHeldOnMovesLeftOnReuseAndForgottenWithTheWindow) {
  open_popup("Ressurs", "https://laeringsside.example/r");
  const auto handlers = app_.window("Ressurs").message_handlers;
  // The cover's message handler is installed on the resource window when it is built.
  const auto cover = handlers.find(std::string(fokus::cover::kHandlerName));
  ASSERT_NE(cover, handlers.end());
  auto& f = shell::fokus_of(app_);
  (void)capture_log([&] { cover->second(std::string("1")); });
  EXPECT_TRUE(f.cover.state().active);
  // A new resource in the same window starts uncovered.
  open_popup("Ressurs", "https://laeringsside.example/s");
  EXPECT_FALSE(f.cover.state().active);
  (void)capture_log([&] { cover->second(std::string("1")); });
  ASSERT_TRUE(f.cover.state().active);
  // Dragged away while covered: pinned back over the monitor.
  const auto pinned = [&] { return app_.outer_position("Ressurs") == std::optional(std::pair{0, 0}); };
  ASSERT_TRUE(pinned());
  // Moving the window away from (0, 0) proves that the Moved event below pins it back.
  ASSERT_TRUE(app_.set_position("Ressurs", 300, 200).ok());
  app_.drain();
  ASSERT_FALSE(pinned());
  (void)capture_log([&] {
    app_.window_event("Ressurs", platform::WindowEvent{platform::WindowEvent::Kind::Moved});
    app_.drain();
  });
  EXPECT_TRUE(pinned());
  (void)capture_log([&] {
    ASSERT_TRUE(app_.close("Ressurs").ok());
    app_.drain();
  });
  // Closing the window clears both active and saved, so no cover state outlives it.
  EXPECT_FALSE(f.cover.state().active);
  EXPECT_FALSE(f.cover.state().saved);
}

}  // namespace
