// The update at launch on the fake desktop layer: the launch-time lines and the
// progress window, and the install task's progress, stall watch, cap and restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "../mover/scoped_env.h"
#include "../shell/fake_app.h"
#include "config/deployment.h"
#include "http_server.h"
#include "support.h"
#include "updater/updater.h"

namespace {

using namespace updater_test;
using shell_test::FakeApp;

std::string env(const char* name) { return mover_test::ScopedEnv::get(name); }

// rfind(prefix, 0) only checks the start of the line, making it a starts-with test. Each match
// keeps the text after the prefix, so "[Update] test: progress {…}" yields just the JSON.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line))
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

// The payload an event script hands to the page, as the page's script receives it.
std::string payload_of(const std::string& script) {
  // The head is the delivery call with the event name and the comma; what follows it is the
  // payload as the page's script receives it.
  static const std::string head = R"(window.__OSTRELIN_DELIVER__("oppdaterer-framdrift",)";
  const auto at = script.find(head);
  // The size check makes sure at least two characters follow the head, so the length given to
  // substr cannot wrap around. A script without the head returns a marked text, which shows up in
  // a failed comparison.
  if (at == std::string::npos || script.size() < at + head.size() + 2) return "(no progress event: " + script + ")";
  // This keeps everything between the head and the last two characters of the script.
  return script.substr(at + head.size(), script.size() - at - head.size() - 2);
}

class UpdateAtLaunch : public ::testing::Test {
 protected:
  // release_ is created before any test's fixture, so package_ can bind to its package when each
  // fixture is built.
  static void SetUpTestSuite() { release_ = std::make_unique<Release>("updater_test"); }
  static void TearDownTestSuite() { release_.reset(); }

  void SetUp() override {
    // Skipping before anything else leaves the environment and the fake home untouched in builds
    // without the test hooks.
    if (!config::kTestHooks) GTEST_SKIP() << "needs a test build: the stand-in server speaks plain HTTP";
    // Failed updates set OSTRELIN_SKIP_UPDATE to 1, which the tests check, so each test starts
    // with it unset.
    env_.unset("OSTRELIN_SKIP_UPDATE");
    // With this set, each payload sent to the window is printed as an "[Update] test: progress"
    // line, and each resend as a "resent progress" line; the tests read these lines from stdout.
    env_.set("OSTRELIN_TEST_LOG_PROGRESS", "1");
    // TMPDIR points at the fake app's temp folder, which is where debug_log_file reads
    // ostrelin-debug.log.
    env_.set("TMPDIR", app_.paths().temp.string());
    apps_ = app_.root() / "home" / "Applications";
    bundle_ = apps_ / "Ostrelin - lumeravik.app";
    make_bundle(bundle_, "1.0.30");
  }

  updater::FacilityConfig config() {
    updater::FacilityConfig c;
    c.endpoint = server_.url("/latest.json");
    c.running_version = "1.0.30";
    c.platform = updater::platform_key();
    c.public_key = release_->keys.pub_line;
    c.allow_http = true;
    return c;
  }
  // The offer is 1.0.31 with an empty date and notes, the server's package address and the
  // release's real signature.
  updater::Update update() { return {"1.0.31", "", "", server_.url("/pkg.tar.gz"), release_->signature}; }

  // Runs the install task on its own thread until it restarts (or fails to).
  void install(updater::Limits limits) {
    // The task runs on a detached thread while this thread pumps the fake app's events; the test
    // waits on the timeline, never on the thread.
    std::thread([this, limits] { updater::install_task(app_, update(), config(), limits, bundle_); }).detach();
    // An ASSERT inside a void helper returns only from the helper. A timeout is recorded as a
    // failure, but the calling test goes on to its checks.
    ASSERT_TRUE(app_.pump_until(
        [&] {
          const auto t = app_.timeline();
          return std::find(t.begin(), t.end(), "restart") != t.end();
        },
        20s));
  }
  std::string debug_log_file() { return read(app_.paths().temp / "ostrelin-debug.log"); }
  // Only the direct children of the folder are listed; the tests use this to show nothing is left
  // beside the bundle.
  std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }

  static std::unique_ptr<Release> release_;
  const std::string& package_ = release_->package;
  mover_test::ScopedEnv env_;
  FakeApp app_;
  HttpServer server_;
  fs::path apps_, bundle_;
};
std::unique_ptr<Release> UpdateAtLaunch::release_;

// Each case must print exactly one line and return false, so launch goes on. Trace: a trailing
// slash matches no channel, a space makes the address fail to parse, port 1 on the local host is
// unreachable, and a missing path is treated like having no manifest.
TEST_F(UpdateAtLaunch, LaunchGoesOnWithoutAChannelOrAnAnswer) {
  const auto channels = [&](std::string manifest) {
    return updater::Channels{"https://elev.example", "https://staging.example", manifest, manifest};
  };
  const struct {
    const char* base;
    std::string manifest;
    std::string line;
  } cases[] = {
      {"https://elev.example/", server_.url("/latest.json"), "[Update] no channel for this base — skipping\n"},
      {"https://elev.example", "https://exa mple/latest.json", "[Update] endpoint does not parse — skipping\n"},
      {"https://staging.example", "http://127.0.0.1:1/latest.json", "[Update] none (or unreachable) — starting as today\n"},
      {"https://elev.example", server_.url("/missing.json"), "[Update] none (or unreachable) — starting as today\n"},
  };
  for (const auto& c : cases) {
    // Capturing stdout per case isolates each printed line for an exact comparison.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(updater::run_at_launch(app_, c.base, channels(c.manifest), "1.0.30", bundle_));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.base;
  }
  EXPECT_TRUE(app_.window_labels().empty());
}

// A copy that cannot be updated where it lies is told so before the check: no
// window, no download, no restart, although an update is offered.
TEST_F(UpdateAtLaunch, ACopyThatCannotBeUpdatedHereGoesOnWithoutTheCheck) {
  server_.route("/latest.json", {200, R"({"version":"1.0.31","platforms":{")" + updater::platform_key() +
                                          R"(":{"url":"u","signature":"s"}}})"});
  const updater::Channels c{"https://elev.example", "https://staging.example", server_.url("/latest.json"), ""};
  // The folder does not exist, so its parent cannot be written and the install is refused.
  const fs::path unwritable = app_.root() / "no such folder" / "Ostrelin - lumeravik.app";
  const struct {
    std::optional<fs::path> bundle;
    std::string line;
  } cases[] = {
      {std::nullopt, "[Update] cannot install here (this copy does not run from a bundle) — no check this launch\n"},
      {unwritable, "[Update] cannot install here (the folder " + unwritable.parent_path().string() +
                       " is not writable) — no check this launch\n"},
  };
  for (const auto& k : cases) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(updater::run_at_launch(app_, "https://elev.example", c, "1.0.30", k.bundle));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.line);
  }
  EXPECT_TRUE(app_.window_labels().empty());
  // An empty timeline means nothing was emitted and no restart was asked for, even though the
  // manifest offers 1.0.31.
  EXPECT_TRUE(app_.timeline().empty()) << app_.timeline().front();

  // install_blocker takes the writability test as a predicate and applies it to the bundle's
  // parent folder. Here only /opt counts as writable, so /opt/X.app gives none and /usr/X.app
  // names /usr.
  const auto writable_here = [](const fs::path& f) { return f == "/opt"; };
  EXPECT_EQ(updater::install_blocker(fs::path("/opt/X.app"), writable_here), std::nullopt);
  EXPECT_EQ(updater::install_blocker(fs::path("/usr/X.app"), writable_here), "the folder /usr is not writable");
}

TEST_F(UpdateAtLaunch, FoundUpdateShowsTheWindowAndHandsOverToTheInstallTask) {
  // The package address "u" leads nowhere, so the install task fails right after the window opens.
  server_.route("/latest.json", {200, R"({"version":"1.0.31","platforms":{")" + updater::platform_key() +
                                          R"(":{"url":"u","signature":"s"}}})"});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const updater::Channels c{"https://elev.example", "https://staging.example", server_.url("/latest.json"), ""};
  EXPECT_TRUE(updater::run_at_launch(app_, "https://elev.example", c, "1.0.30", bundle_));
  // The offered package's address leads nowhere, so the install task fails and restarts.
  ASSERT_TRUE(app_.pump_until([&] { return app_.timeline().size() > 0 && app_.timeline().back() == "restart"; }, 10s));
  const std::string out = testing::internal::GetCapturedStdout();
  // stdout is cut at the first test progress line, so only the two launch lines are compared, in
  // this order.
  EXPECT_EQ(out.substr(0, out.find("[Update] test:")),
            "[Update] 1.0.31 available (running 1.0.30) — installing before anything else\n"
            "[Update] progress window shown=true\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[Update] FAILED (", 0), 0u) << err;
  EXPECT_TRUE(err.ends_with(") — restarting without the check\n")) << err;
  EXPECT_EQ(read(bundle_ / "Contents/Info.plist"), plist("1.0.30"));
  // A launch window (its settings are tested with the move window) of its own page and size.
  const auto w = app_.window("oppdaterer");
  EXPECT_EQ(w.spec.url, "ostrelin://oppdaterer");
  EXPECT_EQ(w.spec.inner_size, std::make_pair(360, 160));
  EXPECT_FALSE(w.spec.decorations);
  // The failure leaves the variable at 1, so the restarted copy starts without checking again.
  EXPECT_EQ(env("OSTRELIN_SKIP_UPDATE"), "1");
}

TEST_F(UpdateAtLaunch, InstallSendsProgressAndRestartsIntoTheNewBundle) {
  // package_.size() / 5 + 1 caps the number of chunks at five; for example, 1000 bytes gives
  // chunks of 201, the last one 196. With 30 ms between chunks, the download yields several
  // progress sends.
  server_.route("/pkg.tar.gz", {200, package_, true, std::string::npos, package_.size() / 5 + 1, 30ms});
  testing::internal::CaptureStdout();
  install(updater::Limits{});
  const std::string out = testing::internal::GetCapturedStdout();
  const auto sent = lines_with(out, "[Update] test: progress ");
  // At least four sends are expected: the first chunk, at least one later percentage, then
  // installing and finished as the last two.
  ASSERT_GE(sent.size(), 4u) << out;
  EXPECT_NE(sent.front().find(R"("indeterminate":false)"), std::string::npos) << sent.front();
  EXPECT_EQ(sent[sent.size() - 2], R"({"percentText":"","message":"Installerer…","indeterminate":true})");
  EXPECT_EQ(sent.back(), R"({"percentText":"100%","message":"Ferdig. Starter på nytt…","indeterminate":false})");
  EXPECT_NE(out.find("[Update] installed — restarting\n"), std::string::npos);
  EXPECT_EQ(read(bundle_ / "Contents/Info.plist"), plist("1.0.31"));
  // A successful install leaves the variable unset, unlike each failing case, which leaves it at
  // 1.
  EXPECT_EQ(env("OSTRELIN_SKIP_UPDATE"), "(unset)");
  const auto emits = app_.timeline();
  // Each printed payload must match exactly one emit to the oppdaterer window, so the log and the
  // window cannot drift apart.
  EXPECT_EQ(static_cast<std::size_t>(std::count(emits.begin(), emits.end(), "emit_to:oppdaterer:oppdaterer-framdrift")),
            sent.size());
}

// The page listens only once its document has loaded; what it missed by then
// comes again, and every payload reaches it with its keys in their fixed order.
TEST_F(UpdateAtLaunch, ThePageGetsTheProgressItMissedWithTheKeysInOrder) {
  // The window exists from the start, but nothing listens on it yet, so emits reach it without
  // being delivered.
  app_.add_window("oppdaterer");
  // From these limits, 1.5 s without data brings the notice and 3 s the failure, as the expected
  // stderr shows for 3 s.
  server_.route("/pkg.tar.gz", {200, package_, true, 1000});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread([this] {
    updater::install_task(app_, update(), config(), updater::Limits{5000ms, 1500ms, 3000ms, 600000ms}, bundle_);
  }).detach();
  const auto emitted = [&] {
    const auto t = app_.timeline();
    return std::count(t.begin(), t.end(), "emit_to:oppdaterer:oppdaterer-framdrift");
  };
  // Draining after the first emit lets any queued script arrive; none has, since the page is not
  // yet listening.
  ASSERT_TRUE(app_.pump_until([&] { return emitted() >= 1; }, 10s));
  app_.drain();
  EXPECT_TRUE(app_.window("oppdaterer").scripts.empty()) << "nobody listened yet";
  // The update page listens, as its page in the real shell does.
  app_.listen("oppdaterer", "oppdaterer-framdrift");
  ASSERT_TRUE(app_.pump_until(
      [&] {
        const auto t = app_.timeline();
        return std::find(t.begin(), t.end(), "restart") != t.end();
      },
      20s));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Update] FAILED (stalled: no data for 3 s) — restarting without the check\n");
  const auto sent = lines_with(out, "[Update] test: progress ");
  const auto again = lines_with(out, "[Update] test: resent progress ");
  ASSERT_FALSE(sent.empty()) << out;
  // The last download progress before the page listened, then the stall notice.
  const auto at_stall = std::find_if(sent.begin(), sent.end(), [](const std::string& l) { return l.find("Dette") != l.npos; });
  ASSERT_NE(at_stall, sent.begin()) << out;
  const std::string missed = *(at_stall - 1);
  EXPECT_EQ(missed.rfind(R"({"percentText":")", 0), 0u) << missed;
  EXPECT_NE(missed.find(R"(%","message":"Laster ned… )"), std::string::npos) << missed;
  // The missed state is resent once, exactly as it was first sent.
  EXPECT_EQ(again, std::vector<std::string>{missed});
  std::vector<std::string> received;
  for (const auto& script : app_.window("oppdaterer").scripts) received.push_back(payload_of(script));
  // A send queued just before the page listened may reach it beside the resend:
  // the same state twice in a row is harmless, so it counts once.
  received.erase(std::unique(received.begin(), received.end()), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{
                          missed,
                          R"({"percentText":"","message":"Dette tar lengre tid enn vanlig. Du kan avslutte med Ctrl+Q og prøve igjen senere.","indeterminate":true})"}));
}

TEST_F(UpdateAtLaunch, StalledDownloadShowsTheNoticeOnceThenFails) {
  server_.route("/pkg.tar.gz", {200, package_, true, 1000});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // A 1000 ms idle limit brings the notice and 2000 ms the failure; the large last limit keeps the
  // total cap out of the way.
  install(updater::Limits{5000ms, 1000ms, 2000ms, 600000ms});
  const auto sent = lines_with(testing::internal::GetCapturedStdout(), "[Update] test: progress ");
  // After the first chunk the data stops, so the percentage never changes. Only the first progress
  // and the notice pass the gate.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], R"({"percentText":"","message":"Dette tar lengre tid enn vanlig. Du kan avslutte med Ctrl+Q og prøve igjen senere.","indeterminate":true})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Update] FAILED (stalled: no data for 2 s) — restarting without the check\n");
  const std::string file = debug_log_file();
  // The debug log starts with the same failure line, followed by a space and more text in
  // brackets.
  EXPECT_EQ(file.rfind("[Update] FAILED (stalled: no data for 2 s) — restarting without the check (", 0), 0u) << file;
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(env("OSTRELIN_SKIP_UPDATE"), "1");
  EXPECT_EQ(read(bundle_ / "Contents/Info.plist"), plist("1.0.30"));
  EXPECT_EQ(entries(apps_), std::vector<std::string>{"Ostrelin - lumeravik.app"}) << "the partial download stays";
}

TEST_F(UpdateAtLaunch, DownloadOverTheCapFails) {
  // 256 bytes every 100 ms keeps data flowing, so the stall limits of 15 s and 30 s never trigger
  // and only the 1500 ms cap can end the download.
  server_.route("/pkg.tar.gz", {200, package_, true, std::string::npos, 256, 100ms});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  install(updater::Limits{5000ms, 15000ms, 30000ms, 1500ms});
  testing::internal::GetCapturedStdout();
  // A cap of 1500 ms is reported as "1 s", so the cap is printed in whole seconds, rounded down.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Update] FAILED (download exceeded 1 s) — restarting without the check\n");
  EXPECT_EQ(read(bundle_ / "Contents/Info.plist"), plist("1.0.30"));
}

TEST_F(UpdateAtLaunch, TrickleIsGivenUpLongBeforeTheCap) {
  // A byte every 50 ms keeps the stall watch quiet.
  server_.route("/pkg.tar.gz", {200, package_, true, std::string::npos, 1, 50ms});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The last two limits set a floor of 8192 bytes per 1-second window. At one byte per 50 ms, or
  // 20 bytes a second, the first window already falls short.
  install(updater::Limits{5000ms, 15000ms, 30000ms, 600000ms, 8192, 1000ms});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Update] FAILED (too slow: under 8 KiB/s for 1 s) — restarting without the check\n");
  EXPECT_EQ(read(bundle_ / "Contents/Info.plist"), plist("1.0.30"));
  EXPECT_EQ(entries(apps_), std::vector<std::string>{"Ostrelin - lumeravik.app"});
}

TEST_F(UpdateAtLaunch, TamperedPackageFailsAndKeepsTheInstalledBundle) {
  std::string tampered = package_;
  // Flipping one bit in the middle leaves the length unchanged, so the download completes and only
  // the signature check can catch the change.
  tampered[tampered.size() / 2] ^= 1;
  server_.route("/pkg.tar.gz", {200, tampered});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  install(updater::Limits{});
  const auto sent = lines_with(testing::internal::GetCapturedStdout(), "[Update] test: progress ");
  ASSERT_FALSE(sent.empty());
  // The last payload is "installing", so the signature is checked after that state is sent and
  // before anything is written over the bundle.
  EXPECT_EQ(sent.back(), R"({"percentText":"","message":"Installerer…","indeterminate":true})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Update] FAILED (signature verification failed) — restarting without the check\n");
  EXPECT_EQ(env("OSTRELIN_SKIP_UPDATE"), "1");
  EXPECT_EQ(read(bundle_ / "Contents/Info.plist"), plist("1.0.30"));
}

}  // namespace
