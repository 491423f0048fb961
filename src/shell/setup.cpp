#include "shell/setup.h"

#include <pthread.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "aac/aac.h"
#include "common/debug_log.h"
#include "common/text.h"
#include "config/deployment.h"
#include "converter/protocol.h"
#include "delivery/converter.h"
#include "delivery/sweep.h"
#include "docx2pdf/docx2pdf.h"
#include "guard/guard.h"
#include "mover/mover.h"
#include "pages/pages.h"
#include "platform/bundle.h"
#include "platform/process.h"
#include "shell/deep_links.h"
#include "shell/environment.h"
#include "shell/fokus_shell.h"
#include "shell/ipc.h"
#include "shell/lockdown.h"
#include "shell/quit.h"
#include "shell/state.h"
#include "updater/updater.h"
#include "windows/kinds.h"
#include "windows/vendor_windows.h"
#include "windows/window_settings.h"

namespace shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::App;

namespace {

// The platform's keyboard grab on the main window, as the Linux assessment session.
class MainWindowGrabber final : public aac::KeyboardGrabber {
 public:
  MainWindowGrabber(App& app, bool available) : app_(app), available_(available) {}
  bool available() const override { return available_; }
  common::Status grab(std::function<void(const std::string&)> on_broken) override {
    return app_.grab_keyboard(std::string(windows::kMain), std::move(on_broken));
  }
  void release() override { app_.release_keyboard(); }

 private:
  App& app_;
  const bool available_;
};

// Contents/Resources of the bundle the binary runs from; a binary built in the
// tree (not bundled) looks beside itself.
std::optional<fs::path> find_resources() {
  std::error_code ec;
  if (const auto bundle = platform::bundle::running()) {
    const fs::path res = platform::bundle::resources(*bundle);
    if (fs::is_directory(res, ec)) return res;
    return std::nullopt;
  }
  const auto& exe = platform::executable_path();
  if (!exe) return std::nullopt;
  const fs::path dir = exe->parent_path();
  for (const fs::path& c : {dir / "resources", dir / ".." / ".." / "resources"})
    if (fs::is_directory(c, ec)) return fs::weakly_canonical(c, ec);
  return std::nullopt;
}

// The converter program beside the shell's binary renders the PDFs, with the
// fonts among the resources as its font folder. The folder travels in the
// program's environment, never in the shell's own: setenv races with every
// getenv on other threads.
void hand_over_to_the_converter(App& app) {
  delivery::ConverterSettings settings;
  if (const auto& exe = platform::executable_path()) settings.program = exe->parent_path() / converter::kProgramName;
  if (const auto& res = app.paths().resources) {
    std::error_code ec;
    const fs::path fonts = *res / "fonts";
    if (fs::is_directory(fonts, ec)) {
      settings.font_dir = fonts.string();
      std::printf("[Fonts] %s=%s\n", docx2pdf::kFontDirEnv, fonts.c_str());
      std::fflush(stdout);
    }
  }
  if constexpr (config::kTestHooks) {
    // Tests put a converter that crashes, hangs or eats memory in its place.
    if (const char* program = std::getenv("OSTRELIN_TEST_CONVERTER")) settings.program = program;
    if (const char* ms = std::getenv("OSTRELIN_TEST_CONVERTER_TIME_LIMIT_MS"))
      settings.time_limit = std::chrono::milliseconds(std::atoll(ms));
  }
  delivery::set_converter(std::move(settings));
}

// The version of the bundle this copy runs from, so that the copy reports what
// its Info.plist says (the build writes the same version into both).
std::string own_version() {
  if (const auto bundle = platform::bundle::running())
    if (auto v = platform::bundle::short_version(*bundle)) return *v;
  return config::kVersion;
}

// Before the main window exists the menu is not installed; a launch that moving
// or updating took over still answers Quit (Cmd+Q) in its small window.
void take_over(App& app) {
  if (app.set_menu(build_app_menu()).ok()) debug_log("[Setup] Quit (Cmd+Q) answers while the launch is taken over");
}

// The bundle an update replaces: this copy's. Test builds may name another, so
// that a test binary, which runs from no bundle, can be updated.
std::optional<fs::path> update_target() {
  if constexpr (config::kTestHooks) {
    if (const char* v = std::getenv("OSTRELIN_TEST_UPDATE_BUNDLE")) return fs::path(v);
  }
  return platform::bundle::running();
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && common::is_valid_utf8(v);
}

// Test builds only: extra windows ("label=url;label=url") so that tests can call
// the shell from windows other than "main" and look at the shell's pages.
void open_test_windows(App& app) {
  if constexpr (config::kTestHooks) {
    const char* v = std::getenv("OSTRELIN_TEST_EXTRA_WINDOW");
    if (!v) return;
    std::string rest = v;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const std::string item = rest.substr(0, semi);
      rest = semi == std::string::npos ? "" : rest.substr(semi + 1);
      const auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      platform::WindowSpec spec;
      spec.label = item.substr(0, eq);
      spec.title = spec.label;
      spec.url = item.substr(eq + 1);
      spec.inner_size = {{640, 480}};
      spec.position = {{0, 0}};
      spec.always_on_top = true;
      spec.focused = false;
      spec.on_page_load = [](App& a, const std::string& label, const std::string&, platform::PageLoad kind) {
        run_test_probe(a, label, kind);
      };
      // A resource window the tests open carries the cover, as the shell's own does.
      const windows::Kind* kind = windows::find(spec.label);
      const bool cover = kind && kind->settings.cover;
      const std::string label = spec.label;
      if (cover) spec.init_script = std::string(pages::cover_script());
      if (app.create_window(std::move(spec)).ok() && cover) install_cover(app, label);
    }
  }
}

// The load of the student page that recovers the main window after its web
// process ended. Main thread only: page loads and window events arrive there.
enum class Recovery { None, Queued, Loading };
Recovery main_recovery = Recovery::None;
// When each window's web process ended lately (main thread only).
std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> content_ends;

// Whether this load event of the main window belongs to the recovery load. A
// new navigation that starts before the recovery load finished takes its
// place, and counts as any other load.
bool recovery_load(platform::PageLoad kind) {
  const bool finished = kind == platform::PageLoad::Finished;
  switch (main_recovery) {
    case Recovery::None:
      return false;
    case Recovery::Queued:
      main_recovery = finished ? Recovery::None : Recovery::Loading;
      return true;
    case Recovery::Loading:
      if (kind == platform::PageLoad::Started) {
        main_recovery = Recovery::None;
        return false;
      }
      if (finished) main_recovery = Recovery::None;
      return true;
  }
  return false;
}

}  // namespace

common::Status setup_app(App& app) {
  debug_log_handoff();
  build_shell_state(app);

  aac::set_main_queue([&app](std::function<void()> fn) { app.run_on_main(std::move(fn)); });
  bool no_session = false;
  if constexpr (config::kTestHooks) no_session = std::getenv("OSTRELIN_TEST_NO_AAC") != nullptr;
  if (!no_session)
    aac::set_backend(aac::make_grab_backend(std::make_shared<MainWindowGrabber>(app, app.keyboard_grab_available())));
  aac::set_app(aac::AppHooks{
      [&app](const std::string& event, const std::string& payload_json) {
        app.emit(event, nlohmann::json::parse(payload_json, nullptr, false));
      },
      [&app](const std::string& reason) { windows::close_all_vendor_windows(app, focus_link(app), reason); }});
  vexo_aac_set_callback(aac_on_aac_event);
  debug_log(std::string("[STARTUP] AAC supported on this system: ") + (vexo_aac_supported() ? "true" : "false"));

  LaunchValues v;
  v.env = choose_environment(read_env_override(app.paths()), origins());
  v.version = own_version();
  v.bridge_script = pages::fill_bridge(v.env.label, v.version, config::kBuildCommit, "macos");
  v.student_url = v.env.base_url + "/elev";
  v.student_host = url_host(v.student_url);
  if (url_origin(v.student_url).empty()) {
    std::fprintf(stderr, "student URL is valid\n");
    std::abort();
  }
  debug_log("[Setup] vexo shell base=" + v.env.base_url + " env=" + v.env.label + " version=" + v.version);
  set_launch_values(v);
  delivery::sweep_stale_temporaries(app.paths());

  const bool guarded = guard::check_at_launch(app.paths());
  if (!guarded && mover::run_at_launch(app, {config::kProductName, v.version, config::kBundleIdentifier})) {
    take_over(app);
    return common::ok_status();
  }
  if (env_set("OSTRELIN_SKIP_UPDATE")) {
    debug_log("[Update] OSTRELIN_SKIP_UPDATE set — no check this launch");
  } else if (!guarded) {
    const Origins o = origins();
    if (updater::run_at_launch(app, v.env.base_url, updater::channels(o.prod, o.staging), v.version,
                               update_target())) {
      take_over(app);
      return common::ok_status();
    }
  }

  platform::WindowSpec main;
  main.label = std::string(windows::kMain);
  main.title = config::kProductName;
  main.url = v.student_url;
  main.resizable = false;
  main.maximized = true;
  main.decorations = false;
  main.init_script = v.bridge_script;
  main.navigation_filter = windows::navigation_filter(windows::kMain, focus_link(app), v.student_host);
  main.on_page_load = [](App& a, const std::string& label, const std::string& url, platform::PageLoad kind) {
    handle_main_page_load(a, label, url, kind);
    run_test_probe(a, label, kind);
  };
  main.on_load_failed = [](App&, const std::string& label, const std::string& url, const std::string& error) {
    handle_main_load_failed(label, url, error);
  };
  if (auto st = app.create_window(std::move(main)); !st.ok()) return st;

  wire_deep_links(app);

  app.runtime().spawn([&app] { return boot_watchdog(app); });

  if (auto st = app.set_menu(build_app_menu()); !st.ok())
    debug_log("[Security] set_menu FAILED (" + st.error() + ") — Cmd+Q may still quit!");
  else
    debug_log("[Security] custom app menu installed — Quit is ours (Cmd+Q)");

  const auto p = app.register_shortcut("cmd+p");
  debug_log(std::string("[SHORTCUT] register cmd+p -> ") + (p.ok() ? "Ok(())" : "Err(\"" + p.error() + "\")"));

  hand_over_to_the_converter(app);

  windows::precreate_vendor_windows(app, focus_link(app));
  app.set_activation_policy(platform::ActivationPolicy::Regular);
  const std::string main_label(windows::kMain);
  apply_macos_lockdown(app, main_label);
  app.on_window_event(main_label, [](App& a, const platform::WindowEvent& e) { handle_main_window_event(a, e); });
  open_test_windows(app);
  if constexpr (config::kTestHooks) {
    // The menu has no visible bar here: tests choose "Avslutt" with SIGUSR2.
    // (Never SIGUSR1: JavaScriptCore stops threads for its collector with it.)
    app.on_unix_signal(SIGUSR2, [&app] { handle_menu_event(app, "ostrelin-quit"); });
  }
  return common::ok_status();
}

void handle_main_page_load(App& app, const std::string& label, const std::string& url, platform::PageLoad kind) {
  const bool finished = kind == platform::PageLoad::Finished;
  debug_log(std::string("[boot] page-load finished=") + (finished ? "true" : "false") + " label=" + label +
            " url=" + url);
  if (url_host(url) != launch_values().student_host || label != windows::kMain) return;
  // The dictionary's page loads once the student page has, never beside it: both would be slower.
  if (finished && !MAIN_PAGE_LOADED.exchange(true)) app.run_on_main([&app] { windows::preload_vendor_windows(app); });
  // The shell's own reload after the page's web process ended is no fresh start
  // of the page: the pupil is in the middle of the test, so the lock holds.
  if (recovery_load(kind)) {
    if (WRITING_LOCKED.load() && finished)
      debug_log("[Security] student page reloaded after its web process ended — the writing lock stays");
    return;
  }
  windows::close_all_vendor_windows(app, focus_link(app), "main document loaded");
  if (WRITING_LOCKED.load()) {
    debug_log("[Security] main document loaded (" + url + ") — releasing the writing lock");
    release_writing_lock(app, "page load");
  }
}

namespace {
// The engine's account of the main window's last failed load: the watchdog names
// it, so that a refused certificate or an unknown name is not read as "offline".
std::mutex last_failure_mutex;
std::string last_failure;
}  // namespace

void handle_main_load_failed(const std::string& label, const std::string& url, const std::string& error) {
  const std::string e = common::escape_controls(error), u = common::escape_controls(url);
  debug_log("[boot] page-load failed label=" + label + " url=" + u + " error=" + e);
  std::lock_guard lock(last_failure_mutex);
  last_failure = e + " (" + u + ")";
}

void handle_web_content_gone(App& app, const std::string& label, const std::string& why) {
  // A page that takes its process down every time it loads is not loaded
  // forever: after a few ends in a short time the main window shows the
  // offline screen, another window stays as it is.
  constexpr std::size_t kEndsAllowed = 3;
  constexpr auto kEndsWindow = std::chrono::seconds(60);
  auto& ends = content_ends[label];
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(ends, [&](auto t) { return now - t > kEndsWindow; });
  ends.push_back(now);
  std::string url = app.current_url(label);
  // The main window comes back to the student page, whatever it showed.
  if (label == "main" && url_host(url) != launch_values().student_host) url = launch_values().student_url;
  if (ends.size() > kEndsAllowed) {
    debug_log("[Security] the web process of " + label + " ended again (" + why + ") — " +
              std::to_string(ends.size()) + " times within a minute, not loaded again");
    if (label == "main") {
      main_recovery = Recovery::None;
      (void)app.navigate(label, "ostrelin://offline");
    }
    return;
  }
  if (url.empty()) {
    debug_log("[Security] the web process of " + label + " ended (" + why + ") — nothing to load again");
    return;
  }
  debug_log("[Security] the web process of " + label + " ended (" + why + ") — loading " + url + " again");
  if (label == "main") main_recovery = Recovery::Queued;
  if (auto st = app.navigate(label, url); !st.ok()) {
    debug_log("[Security] reload of " + label + " failed: " + st.error());
    if (label == "main") main_recovery = Recovery::None;
  }
}

void handle_main_window_event(App&, const platform::WindowEvent& event) {
  using K = platform::WindowEvent::Kind;
  if (event.kind != K::CloseRequested) return;  // moves, sizes and focus: fokus_window_event, as for every window
  if (WRITING_LOCKED.load()) {
    debug_log("[Security] window CloseRequested REFUSED — writing phase is locked");
    event.prevent();
  } else {
    debug_log("[Security] window CloseRequested while unlocked — allowing");
  }
}

// Test builds may give a loaded machine longer before the offline screen; the log line keeps its text.
std::chrono::milliseconds boot_watchdog_delay() {
  if constexpr (config::kTestHooks) {
    if (const char* v = std::getenv("OSTRELIN_TEST_BOOT_WATCHDOG_MS")) return std::chrono::milliseconds(std::atoll(v));
  }
  return 5s;
}

platform::Task<void> boot_watchdog(App& app) {
  co_await app.runtime().sleep_blocking(boot_watchdog_delay());
  const bool loaded = MAIN_PAGE_LOADED.load();
  debug_log(std::string("[boot] watchdog woke after 5s: loaded=") + (loaded ? "true" : "false"));
  if (loaded) co_return;
  const std::string offline = "ostrelin://offline";
  debug_log("[boot] the student site never loaded — navigating to " + offline);
  {
    std::lock_guard lock(last_failure_mutex);
    debug_log(last_failure.empty() ? std::string("[boot] no load of the student site failed: it was still loading")
                                   : "[boot] the student site's last load failed: " + last_failure);
  }
  app.run_on_main([&app, offline] {
    if (auto st = app.navigate(std::string(windows::kMain), offline); !st.ok())
      debug_log("[boot] offline screen navigation failed: " + st.error());
  });
}

// Test builds only: a script the tests give, run in a window after each finished load,
// so that they can look into the shell's own pages.
void run_test_probe(App& app, const std::string& label, platform::PageLoad kind) {
  if constexpr (config::kTestHooks) {
    const char* probe = std::getenv("OSTRELIN_TEST_PROBE_SCRIPT");
    if (probe && kind == platform::PageLoad::Finished) (void)app.eval(label, probe);
  }
}

platform::UriResponse serve_builtin_page(const platform::UriRequest& request) {
  const auto page = pages::body_for_request(request.uri);
  return platform::UriResponse{200, "text/html; charset=utf-8", std::string(pages::text(page))};
}

namespace {
struct ContextArgs {
  platform::Builder* builder;
};

// The built-in configuration, assembled on its own thread with a generous stack.
void* build_context(void* p) {
  auto* b = static_cast<ContextArgs*>(p)->builder;
  b->bundle_id = config::kBundleIdentifier;
  b->product_name = config::kProductName;
  b->resources = find_resources();
  return nullptr;
}
}  // namespace

platform::Builder shell_handlers() {
  platform::Builder b;
  b.scheme = config::kUriScheme;
  b.scheme_handler = serve_builtin_page;
  b.menu_handler = handle_menu_event;
  b.shortcut_handler = handle_global_shortcut;
  b.setup = setup_app;
  b.ipc_handler = ipc_gate;
  b.run_event_handler = [](App& app, const platform::RunEvent& e) {
    handle_run_event(app, e);
    if (e.kind == platform::RunEvent::Kind::Window) fokus_window_event(app, e.label, e.window_event);
    if (e.kind == platform::RunEvent::Kind::Window &&
        e.window_event.kind == platform::WindowEvent::Kind::ContentGone)
      handle_web_content_gone(app, e.label, e.window_event.detail);
  };
  b.link_scheme = config::kDeepLinkScheme;
  b.open_handler = links_from_later_launch;
  b.takes_over = takes_over;
  b.allow_upload = may_upload;
  b.classify_page = page_classes;
  return b;
}

int run(int argc, char** argv) {
  platform::Builder b = shell_handlers();

  ContextArgs args{&b};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t t;
  if (pthread_create(&t, &attr, build_context, &args) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return platform::run_app(argc, argv, std::move(b));
}

}  // namespace shell
