/*
 * Runs the update at launch. run_at_launch picks the manifest for the base URL, gives up on a copy
 * that cannot be replaced, checks for a newer version within limits.check, opens the progress
 * window, and hands off to install_task on a detached thread. install_task starts a second thread
 * that downloads and installs, and itself polls every 25 ms: it resends progress to a page that
 * has just begun listening and applies the stall watch, the rate floor and the cap. The two
 * threads share an InstallState whose phase leaves kDownloading once, by compare-and-swap, so only
 * one of them decides the outcome. Success and failure both end in mover::restart_or_exit; a
 * failure first sets OSTRELIN_SKIP_UPDATE.
 */
#include "updater/updater.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/debug_log.h"
#include "config/deployment.h"
#include "mover/mover.h"
#include "platform/bundle.h"

namespace updater {

using namespace std::chrono_literals;
using platform::App;
using std::chrono::milliseconds;

namespace {

constexpr const char* kWindow = "oppdaterer";
constexpr const char* kEvent = "oppdaterer-framdrift";

std::optional<std::string> test_env(const char* name) {
  // Only a build with kTestHooks reads the environment; in any other build every hook yields none
  // and the built-in values stand.
  if constexpr (config::kTestHooks) {
    if (const char* v = std::getenv(name)) return std::string(v);
  }
  return std::nullopt;
}

void test_limit(const char* name, milliseconds& limit) {
  // atoll reads the text as decimal milliseconds and gives 0 for text that is no number.
  if (auto v = test_env(name)) limit = milliseconds(std::atoll(v->c_str()));
}

bool url_parses(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return false;
  // The handle is used only to see whether curl accepts the URL, and it is freed on both outcomes.
  const bool ok = curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(h);
  return ok;
}

std::string whole_seconds(milliseconds d) {
  // The cast truncates toward zero: 1500 ms reads as "1".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Where the install stands; the download thread and the watch race for its changes.
enum Phase : int { kDownloading, kInstalling, kGivenUp };

// last_data_ms counts milliseconds from the start of install_task and stays 0 before the first
// chunk; the download thread writes the fields and the watch reads them.
struct InstallState {
  std::atomic<std::uint64_t> last_data_ms{0};
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<bool> notice_shown{false};
  // phase moves from kDownloading only through compare_exchange_strong, to kInstalling from the
  // download thread or to kGivenUp from the watch, and the first to succeed decides.
  std::atomic<int> phase{kDownloading};
};

// The update page listens only once its document has loaded, and events sent
// before that are gone; a fast download may be over by then. Every event carries
// the whole state, so the page is sent the latest one again when it starts
// listening (also after a reload). Sends are serialised so that a repeat never
// overtakes a newer event.
class ProgressSender {
 public:
  explicit ProgressSender(App& app) : app_(app) {}
  void send(const Progress& p) {
    std::lock_guard lock(mu_);
    // latest_ is updated and the event sent under the same lock that the resend holds, so a resend
    // carries either this event or a newer one.
    latest_ = p;
    push_progress(app_, p);
  }
  // Called every few milliseconds from the watch.
  void resend_when_the_page_listens() {
    // The page is asked outside the lock. Only a change from not listening to listening triggers a
    // resend, so a page that keeps listening gets no duplicate, while a reload that listens again
    // gets the latest state once more.
    const bool listening = app_.listens(kWindow, kEvent);
    std::lock_guard lock(mu_);
    if (listening && !was_listening_ && latest_) {
      if constexpr (config::kTestHooks) {
        if (std::getenv("OSTRELIN_TEST_LOG_PROGRESS"))
          debug_log("[Update] test: resent progress " + to_json_text(*latest_));
      }
      app_.emit_ordered_to(kWindow, kEvent, to_json(*latest_));
    }
    was_listening_ = listening;
  }

 private:
  App& app_;
  std::mutex mu_;
  std::optional<Progress> latest_;
  bool was_listening_ = false;
};

}  // namespace

Channels channels(std::string prod_origin, std::string staging_origin) {
  Channels c{std::move(prod_origin), std::move(staging_origin), config::kUpdateManifestProd,
             config::kUpdateManifestStaging};
  // The built-in manifests are the defaults; a test build may replace either one from the
  // environment.
  if (auto v = test_env("OSTRELIN_TEST_PROD_MANIFEST")) c.prod_manifest = *v;
  if (auto v = test_env("OSTRELIN_TEST_STAGING_MANIFEST")) c.staging_manifest = *v;
  return c;
}

std::optional<std::string> manifest_for(std::string_view base_url, const Channels& c) {
  if (base_url == c.prod_origin) return c.prod_manifest;
  if (base_url == c.staging_origin) return c.staging_manifest;
  return std::nullopt;
}

Limits limits() {
  Limits l;
  test_limit("OSTRELIN_TEST_UPDATE_STALL_NOTICE_MS", l.stall_notice);
  test_limit("OSTRELIN_TEST_UPDATE_STALL_ERROR_MS", l.stall_error);
  test_limit("OSTRELIN_TEST_UPDATE_CAP_MS", l.cap);
  test_limit("OSTRELIN_TEST_UPDATE_RATE_WINDOW_MS", l.rate_window);
  return l;
}

namespace {

FacilityConfig facility_config(const std::string& manifest_url, const std::string& running_version,
                               const Limits& limits) {
  FacilityConfig cfg;
  cfg.endpoint = manifest_url;
  // The request gets the same limits.check that bounded applies around the whole check.
  cfg.request_limit = limits.check;
  cfg.running_version = running_version;
  cfg.public_key = test_env("OSTRELIN_TEST_UPDATE_PUBKEY").value_or(config::kUpdatePublicKey);
  // Plain http is allowed only in a build with test hooks.
  cfg.allow_http = config::kTestHooks;
  if (auto v = test_env("OSTRELIN_TEST_UPDATE_PACKAGE_BYTES"))
    cfg.bounds.download_bytes = std::strtoull(v->c_str(), nullptr, 10);
  if (auto v = test_env("OSTRELIN_TEST_UPDATE_UNPACKED_BYTES"))
    cfg.bounds.unpacked_bytes = std::strtoull(v->c_str(), nullptr, 10);
  return cfg;
}

}  // namespace

std::optional<Update> check_for_update(const std::string& manifest_url, const std::string& running_version,
                                       const Limits& limits) {
  const FacilityConfig cfg = facility_config(manifest_url, running_version, limits);
  // cfg is captured by value because a late check keeps running on its own thread after this call
  // returns.
  return bounded<Update>(limits.check, [cfg] { return check(cfg); });
}

void push_progress(App& app, const Progress& p) {
  if constexpr (config::kTestHooks) {
    // Tests read what the window was sent from the output.
    if (std::getenv("OSTRELIN_TEST_LOG_PROGRESS")) debug_log("[Update] test: progress " + to_json_text(p));
  }
  app.emit_ordered_to(kWindow, kEvent, to_json(p));
}

std::optional<std::string> install_blocker(const std::optional<std::filesystem::path>& bundle,
                                           const std::function<bool(const std::filesystem::path&)>& writable) {
  if (!bundle) return "this copy does not run from a bundle";
  const auto folder = bundle->parent_path();
  if (!writable(folder)) return "the folder " + folder.string() + " is not writable";
  return std::nullopt;
}

bool run_at_launch(App& app, const std::string& base_url, const Channels& channels,
                   const std::string& running_version, const std::optional<std::filesystem::path>& bundle) {
  const auto url = manifest_for(base_url, channels);
  if (!url) {
    debug_log("[Update] no channel for this base — skipping");
    return false;
  }
  if (!url_parses(*url)) {
    debug_log("[Update] endpoint does not parse — skipping");
    return false;
  }
  // Decided before the check, any window or download: a copy that cannot be updated where it lies
  // would otherwise show the progress window and restart at every launch.
  if (const auto why = install_blocker(bundle, [](const auto& f) { return mover::writable(f); })) {
    debug_log("[Update] cannot install here (" + *why + ") — no check this launch");
    return false;
  }
  const Limits lim = limits();
  const auto update = check_for_update(*url, running_version, lim);
  if (!update) {
    debug_log("[Update] none (or unreachable) — starting as today");
    return false;
  }
  debug_log("[Update] " + update->version + " available (running " + running_version +
            ") — installing before anything else");
  const bool shown =
      app.has_window(kWindow) || app.create_window(mover::launch_window(kWindow, 360, 160)).ok();
  debug_log(std::string("[Update] progress window shown=") + (shown ? "true" : "false"));
  const FacilityConfig cfg = facility_config(*url, running_version, lim);
  try {
    // The update, config, limits and bundle are copied into the thread; only app is shared by
    // reference.
    std::thread([&app, u = *update, cfg, lim, bundle] { install_task(app, u, cfg, lim, bundle); })
        .detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    // If the install thread cannot be started, the process ends at once.
    std::abort();
  }
  // true tells setup to return at once; the install thread now carries the rest of this launch.
  return true;
}

std::string failure_line(std::string_view error) {
  return "[Update] FAILED (" + std::string(error) + ") — restarting without the check";
}

void install_task(App& app, Update update, FacilityConfig config, Limits limits,
                  std::optional<std::filesystem::path> bundle) {
  // The steady clock keeps the limits unaffected by changes to the wall clock; elapsed is copied
  // into the download thread.
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [start] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  };
  // These are shared pointers so the detached download thread keeps them alive on its own.
  auto state = std::make_shared<InstallState>();
  auto sender = std::make_shared<ProgressSender>(app);
  auto result = std::make_shared<std::promise<common::Status>>();
  auto done = result->get_future();

  // Download and installation run on their own thread; this one watches the clock.
  std::thread([update, config, state, sender, result, elapsed, bundle] {
    std::uint64_t downloaded = 0;
    ProgressGate gate;
    DownloadHooks hooks;
    // This runs on the download thread. It adds to the total, stamps the chunk's time for the
    // stall watch, and takes the notice flag by exchange, so the first chunk after a stall notice
    // sends its progress even when the percentage has not changed.
    hooks.on_chunk = [&](std::size_t len, std::optional<std::uint64_t> total) {
      downloaded += len;
      state->downloaded.store(downloaded);
      state->last_data_ms.store(static_cast<std::uint64_t>(elapsed().count()));
      const Progress p = progress(downloaded, total);
      const bool notice = state->notice_shown.exchange(false);
      if (gate.should_send(p, notice)) sender->send(p);
    };
    hooks.on_complete = [&] {
      int expected = kDownloading;
      // The move to installing succeeds only while the watch has not given up; otherwise the hook
      // returns false and no installing message is sent.
      if (!state->phase.compare_exchange_strong(expected, kInstalling)) return false;
      sender->send(installing());
      return true;
    };
    // This reports true once the watch has set kGivenUp.
    hooks.cancelled = [&] { return state->phase.load() == kGivenUp; };
    // Without a bundle the result is an error at once, with no download.
    common::Status st = bundle ? download_and_install(config, update, *bundle, hooks)
                               : common::Status(common::err("this copy does not run from a bundle"));
    result->set_value(std::move(st));
  }).detach();

  StallWatch watch(limits.stall_notice, limits.stall_error);
  RateFloor floor(limits.rate_floor_bytes_per_s * static_cast<std::uint64_t>(limits.rate_window.count()) / 1000,
                  limits.rate_window);
  std::optional<std::string> failure;
  for (;;) {
    // A ready result ends the loop in any phase; the 25 ms wait is also how often the resend and
    // the limits are checked.
    if (done.wait_for(25ms) == std::future_status::ready) {
      const auto st = done.get();
      if (!st.ok()) failure = st.error();
      break;
    }
    // The resend runs before the phase test, so it also runs during installation.
    sender->resend_when_the_page_listens();
    // The limits watch the download; an installation under way is never cut short.
    if (state->phase.load() != kDownloading) continue;
    const milliseconds now = elapsed();
    std::optional<std::string> limit_error;
    // Because last_data_ms is 0 before any chunk, the idle time before the first chunk counts from
    // the start of the task.
    switch (watch.tick(now, milliseconds(state->last_data_ms.load()))) {
      case StallWatch::Step::SendNotice:
        state->notice_shown.store(true);
        sender->send(stall_notice());
        break;
      case StallWatch::Step::Fail:
        limit_error = "stalled: no data for " + whole_seconds(limits.stall_error) + " s";
        break;
      case StallWatch::Step::Continue:
        break;
    }
    // Only one limit is reported, in this order: the stall, then the rate floor, then the cap.
    if (!limit_error && floor.too_slow(now, state->downloaded.load()))
      limit_error = "too slow: under " + std::to_string(limits.rate_floor_bytes_per_s / 1024) + " KiB/s for " +
                    whole_seconds(limits.rate_window) + " s";
    if (!limit_error && now >= limits.cap) limit_error = "download exceeded " + whole_seconds(limits.cap) + " s";
    if (!limit_error) continue;
    int expected = kDownloading;
    // This gives up only while the phase is still downloading; if the download thread reached
    // installing first, the loop goes on and waits for the installation's result.
    if (state->phase.compare_exchange_strong(expected, kGivenUp)) {
      failure = *limit_error;
      (void)done.wait_for(2s);  // lets the transfer end and remove its partial file
      break;
    }
  }

  if (!failure) {
    debug_log("[Update] installed — restarting");
    // The window is shown 100% and the restart message before the flush and the restart.
    sender->send(finished());
    // Let the window draw its last state before the process is replaced.
    (void)app.flush_events(250ms);
    mover::restart_or_exit(app, "[Update]");
  }
  const std::string line = failure_line(*failure);
  std::fprintf(stderr, "%s\n", line.c_str());
  // stderr is flushed and the line appended to the log file before the restart replaces the
  // process.
  std::fflush(stderr);
  append_to_debug_log_file(line + " (" + common::local_rfc3339(std::chrono::system_clock::now()) + ")");
  // The variable is set in this process's environment just before restart_or_exit.
  setenv("OSTRELIN_SKIP_UPDATE", "1", 1);
  mover::restart_or_exit(app, "[Update]");
}

}  // namespace updater
