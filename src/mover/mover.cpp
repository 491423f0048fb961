/*
 * Decides at launch whether this copy of the bundle stays, installs itself into an Applications
 * folder, or hands over to a copy already installed there, and runs the chosen path on detached
 * worker threads. run_at_launch probes both Applications folders, lets decide pick an action, then
 * starts either redirect_worker or move_worker together with window_timer. The move worker and the
 * timer share a DoneFlag, so the move window appears only when a move outlasts the threshold.
 * Every worker path that does not hand over sets the skip variables and ends in restart_or_exit,
 * so the restarted process stays where it is.
 */
#include "mover/mover.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/debug_log.h"
#include "common/text.h"
#include "config/deployment.h"
#include "mover/children.h"
#include "mover/desktop_entry.h"
#include "mover/install.h"
#include "platform/bundle.h"
#include "platform/places.h"
#include "platform/process.h"

namespace mover {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::App;

namespace {

// A variable whose value is not valid UTF-8 counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && common::is_valid_utf8(v);
}

// Threads are detached and never joined; when one cannot be spawned the process aborts rather than
// going on without the worker that run_at_launch has promised will end or restart it.
template <class F>
void start_thread(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

// Guards activator, which set_activator and activate_running may reach from different threads.
std::mutex activator_mutex;
Activator activator;

// Test builds: hold the move back so that tests can see the move window.
void test_move_delay() {
  // std::atoll gives 0 for text that is not a number, so a malformed value means no delay.
  if constexpr (config::kTestHooks) {
    if (const char* v = std::getenv("OSTRELIN_TEST_MOVE_DELAY_MS"))
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(v)));
  }
}

// How long a move may take before its window shows. Test builds may lengthen it so that a test of a
// quick move does not depend on how fast the machine copies.
std::chrono::milliseconds window_threshold() {
  if constexpr (config::kTestHooks) {
    if (const char* v = std::getenv("OSTRELIN_TEST_MOVE_WINDOW_AFTER_MS"))
      return std::chrono::milliseconds(std::atoll(v));
  }
  return 1000ms;
}

// Asks the application to exit, and makes sure 5 s later that it has.
[[noreturn]] void exit_after_hand_over(App& app) {
  // request_exit lets the application shut down in order; if it is still alive 5 s later, exit_now
  // forces the end.
  app.request_exit();
  std::this_thread::sleep_for(5s);
  app.exit_now(0);
  std::abort();  // exit_now does not return
}

}  // namespace

void restart_or_exit(App& app, std::string_view tag) {
  // app.restart returns only when the restart failed, so the status always carries the reason
  // logged here.
  const auto st = app.restart();
  log_failure(std::string(tag) + " restart failed (" + st.error() + ") — exiting");
  app.exit_now(1);
  std::abort();  // exit_now does not return
}

std::optional<Existing> probe_existing(std::string_view home, std::string_view target_name,
                                       std::string_view process_list, InstallDir dir, std::string_view system_apps) {
  const std::string folder = folder_of(dir, home, system_apps);
  const fs::path candidate = fs::path(folder) / std::string(target_name);
  std::error_code ec;
  // A status error gives a status that does not exist, so an unreadable candidate counts as
  // absent, just like a missing one.
  if (!fs::exists(fs::status(candidate, ec))) return std::nullopt;
  Existing e;
  e.dir = dir;
  e.version = platform::bundle::short_version(candidate);
  e.running = is_running(process_list, candidate.native());
  e.dir_writable = writable(folder);
  return e;
}

void sweep_at_launch(const std::vector<std::string>& folders, const std::string& name) {
  // folders and name are captured by value because the thread outlives the caller's vectors.
  start_thread([folders, name] {
    for (const auto& folder : folders) {
      const Swept swept = sweep_leftovers(folder, name, process_runs);
      for (const auto& p : swept.removed) debug_log("[Move] removed a leftover of an ended move or update: " + p);
      for (const auto& [p, why] : swept.failed) debug_log("[Move] could not remove the leftover " + p + ": " + why);
    }
  });
}

bool run_at_launch(App& app, const Identity& identity) {
  const auto args = platform::command_line();
  const HandoverArgs handover = parse_handover_args(args);
  if (handover.eject_mount) eject_later(*handover.eject_mount);

  {
    // A kill between a swap and its clean-up leaves the old copy behind; nothing else would remove it.
    const auto running_bundle = platform::bundle::running();
    const std::string home = home_folder(std::getenv("HOME"));
    // Sweep order: system Applications, then the user's when HOME is known, then the running
    // bundle's own folder unless it is already listed, so no folder is swept twice.
    std::vector<std::string> folders{platform::places::system_applications()};
    if (!home.empty()) folders.push_back(home + std::string(platform::places::kUserApplications));
    if (running_bundle) {
      const std::string own_folder = running_bundle->parent_path().string();
      if (std::find(folders.begin(), folders.end(), own_folder) == folders.end()) folders.push_back(own_folder);
    }
    sweep_at_launch(folders, target_name(identity.product_name, running_bundle ? running_bundle->string() : ""));
  }

  const auto& exe = platform::executable_path();
  if (!exe) {
    debug_log("[Move] no executable path — staying");
    return false;
  }
  const auto bundle = platform::bundle::root_of(exe->native());
  if (!bundle) {
    debug_log("[Move] not inside an .app bundle — staying");
    return false;
  }
  const std::string home = home_folder(std::getenv("HOME"));
  const std::string system_apps = platform::places::system_applications();
  const Location location = classify(*bundle, home, system_apps);
  // Already installed: nothing moves, but desktop entries are kept pointing at this copy.
  if (location.kind == Location::Kind::SystemApps || location.kind == Location::Kind::UserApps) {
    // The copy that runs installed is the one the user's links should start.
    if (const auto places = desktop_entry::user_places(app.paths())) desktop_entry::keep_pointing_at(*bundle, *places);
    return false;
  }
  if (home.empty()) {
    log_failure("[Move] staying: no HOME, so no ~/Applications");
    return false;
  }
  const std::string name = target_name(identity.product_name, *bundle);
  debug_log("[Move] target bundle name: " + name);

  Situation s;
  s.started_by_move = handover.started_by_move;
  // Set by an earlier failed move or redirect before its restart, so this launch stays.
  s.skip_move = env_set("OSTRELIN_SKIP_MOVE");
  s.location = location;
  s.own_version = identity.version;
  const std::string ps = ps_snapshot();
  // choose_existing picks between the system and the user copy, weighing them against this copy's
  // own version.
  s.existing = choose_existing(probe_existing(home, name, ps, InstallDir::System, system_apps),
                               probe_existing(home, name, ps, InstallDir::User, system_apps), s.own_version);
  s.system_apps_writable = writable(system_apps);
  const Action action = decide(s);
  debug_log(decision_line(s, action));

  switch (action.kind) {
    case Action::Kind::Stay:
      return false;
    case Action::Kind::StayAndLog:
      debug_log("[Move] staying: " + action.reason);
      return false;
    case Action::Kind::Redirect:
    case Action::Kind::Move:
      break;
  }
  const std::string folder = folder_of(action.dir, home, system_apps);
  const std::string target = folder + "/" + name;
  // Without this check the install would copy the bundle onto itself.
  if (is_self(target, *bundle)) {
    log_failure("[Move] staying: the target is this very copy");
    return false;
  }
  std::optional<std::string> eject_mount;
  // Only a disk image has a mount point to eject; a translocated copy has none.
  if (location.kind == Location::Kind::DiskImage) eject_mount = location.mount;

  if (action.kind == Action::Kind::Redirect) {
    const bool running = s.existing && s.existing->running;
    debug_log("[Move] redirecting to " + target + " (running=" + (running ? "true" : "false") +
              ") — exiting shortly");
    // app is captured by reference; the worker always ends or restarts the process, so app
    // outlives it.
    start_thread([&app, id = identity.bundle_id, target, running, eject_mount] {
      redirect_worker(app, id, target, running, eject_mount);
    });
    return true;
  }
  // A target that is already running is not swapped out from under its process.
  if (is_running(ps, target)) {
    debug_log("[Move] staying: " + target + " is running");
    return false;
  }
  debug_log("[Move] moving into " + target);
  // The flag lives in a shared_ptr so the timer thread and the worker thread can each outlive the
  // other.
  auto done = std::make_shared<std::atomic<bool>>(false);
  start_thread([&app, done] { window_timer(app, done); });
  MoveJob job{*bundle, folder, name, target, eject_mount,
              location.kind == Location::Kind::DiskImage || location.kind == Location::Kind::Translocated};
  start_thread([&app, done, job = std::move(job)] { move_worker(app, done, job); });
  return true;
}

void move_worker(App& app, DoneFlag done, MoveJob job) {
  // Checked again because the target may have started between the snapshot in run_at_launch and
  // this worker. done is set first so the window timer does not show a window for a move that
  // never happens.
  if (is_running(ps_snapshot(), job.target_path)) {
    log_failure("[Move] staying: " + job.target_path + " started running — restarting without the move");
    done->store(true, std::memory_order_release);
    setenv("OSTRELIN_SKIP_MOVE", "1", 1);
    restart_or_exit(app, "[Move]");
  }
  test_move_delay();
  std::string error;
  auto installed = install_copy(job.source, job.folder, job.target_name);
  if (!installed.ok()) {
    done->store(true, std::memory_order_release);
    error = installed.error();
  } else {
    // hand_over_to returns only on failure; on success its callback sets done just before the
    // process ends.
    auto launched = hand_over_to(app, installed.value(), job.eject_mount, [&] {
      done->store(true, std::memory_order_release);
      debug_log("[Move] moved to " + installed.value() + " and started it — exiting");
    });
    // Reached only when the hand-over failed, so done must be set here as well.
    done->store(true, std::memory_order_release);
    error = launched.error();
  }
  log_failure("[Move] FAILED (" + error + ") — restarting without the move");
  setenv("OSTRELIN_SKIP_MOVE", "1", 1);
  // A restarted copy that still runs from a volume or a self-mounting image is kept from updating
  // there.
  if (job.skip_update) setenv("OSTRELIN_SKIP_UPDATE", "1", 1);
  restart_or_exit(app, "[Move]");
}

void window_timer(App& app, DoneFlag done) {
  // If the move has ended by now, no window appears; otherwise the window is requested on the main
  // thread.
  std::this_thread::sleep_for(window_threshold());
  if (done->load(std::memory_order_acquire)) return;
  app.run_on_main([&app, done] { show_window_late(app, done); });
}

void show_window_late(App& app, const DoneFlag& done) {
  // Checked again on the main thread because the move may have ended while this task was queued.
  if (done->load(std::memory_order_acquire)) return;
  const bool shown = show_window(app);
  debug_log(std::string("[Move] still moving after 1000 ms — window shown=") + (shown ? "true" : "false"));
}

platform::WindowSpec launch_window(const std::string& label, int width, int height) {
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = std::string(config::kUriScheme) + "://" + label;
  spec.title = config::kProductName;
  spec.inner_size = {{width, height}};
  spec.centered = true;
  spec.resizable = false;
  spec.decorations = false;
  spec.always_on_top = true;
  return spec;
}

bool show_window(App& app) {
  // A window with this label that already exists counts as shown.
  if (app.has_window("flytter")) return true;
  return app.create_window(launch_window("flytter", 380, 170)).ok();
}

void redirect_worker(App& app, std::string bundle_id, std::string target, bool running,
                     std::optional<std::string> eject_mount) {
  std::this_thread::sleep_for(1500ms);
  const auto started = [&target] { debug_log("[Move] started " + target + " instead — exiting"); };
  if (running) {
    // The links are gathered before activation so they can follow to the running copy.
    const auto links = arrived_links(app.links_received());
    if (activate_running(app, bundle_id, target)) {
      if (!links.empty()) {
        // new_instance false asks the running copy to take the links; the activation already
        // stands even if delivering them fails.
        if (auto st = launch(target, links, eject_mount, false); !st.ok())
          debug_log("[Move] activated " + target + " but could not also deliver the link, best effort (" +
                    st.error() + ")");
      }
      started();
      exit_after_hand_over(app);
    }
    // Falls through to the same hand-over used for a copy that is not running.
    debug_log("[Move] activation failed — falling back to open -a (may raise this copy instead; best effort)");
  }
  // A copy that ends at once or never shows up has not taken over: this copy goes on.
  const auto st = hand_over_to(app, target, eject_mount, started);
  log_failure("[Move] FAILED to start " + target + " (" + st.error() + ") — restarting without the redirect");
  setenv("OSTRELIN_SKIP_MOVE", "1", 1);
  restart_or_exit(app, "[Move]");
}

void set_activator(Activator a) {
  std::lock_guard lock(activator_mutex);
  activator = std::move(a);
}

bool activate_running(App& app, const std::string& bundle_id, const std::string& bundle_path) {
  Activator a;
  {
    std::lock_guard lock(activator_mutex);
    // The activator is copied under the lock and called without it, so a slow activator does not
    // block set_activator.
    a = activator;
  }
  if (!a) return false;
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  // The promise sits in a shared_ptr so the main-thread task can still set it after this function
  // has given up waiting.
  app.run_on_main([a, answer, bundle_id, bundle_path] { answer->set_value(a(bundle_id, bundle_path)); });
  // No answer within 2 s counts as a failed activation.
  if (future.wait_for(2s) != std::future_status::ready) return false;
  return future.get();
}

}  // namespace mover
