// The update window's payloads, which chunk events are sent, and the stall watch.
#include <gtest/gtest.h>

#include "updater/manifest.h"
#include "updater/progress.h"
#include "updater/updater.h"
#include "updater/version.h"

namespace {

using namespace std::chrono_literals;
using updater::Progress;

// Each case runs progress(downloaded, total) and compares the whole Progress, so percentage,
// message and the sliding-bar flag must all match. A total of 0 or none gives the sliding bar with
// no percentage, and more bytes than the total stay at 100 %. Away from exact halves, rounding
// goes to the nearest percent: 2 of 3 is 66.67 %, shown as 67 %. The even rule also holds at the
// low end: 1 of 200 is 0.5 %, giving 0 %, and 3 of 200 is 1.5 %, giving 2 %.
TEST(Progress, PercentagesAndTheSlidingBar) {
  const struct {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    Progress want;
  } cases[] = {
      {1, 3, {"33%", "Laster ned… 33 %", false}},
      {2, 3, {"67%", "Laster ned… 67 %", false}},
      {0, 10, {"0%", "Laster ned… 0 %", false}},
      {10, 10, {"100%", "Laster ned… 100 %", false}},
      {11, 10, {"100%", "Laster ned… 100 %", false}},
      // Exact halves go to the even neighbour.
      {1, 8, {"12%", "Laster ned… 12 %", false}},
      {3, 8, {"38%", "Laster ned… 38 %", false}},
      {5, 8, {"62%", "Laster ned… 62 %", false}},
      {1, 200, {"0%", "Laster ned… 0 %", false}},
      {3, 200, {"2%", "Laster ned… 2 %", false}},
      {5, 0, {"", "Laster ned…", true}},
      {5, std::nullopt, {"", "Laster ned…", true}},
  };
  // EXPECT_EQ needs Progress to compare with ==; the streamed downloaded count names the failing
  // case.
  for (const auto& c : cases) EXPECT_EQ(updater::progress(c.downloaded, c.total), c.want) << c.downloaded;
  // The finished and installing states are fixed payloads: finished keeps a full bar at 100 %, and
  // installing switches to the sliding bar with no percentage.
  EXPECT_EQ(updater::finished(), (Progress{"100%", "Ferdig. Starter på nytt…", false}));
  EXPECT_EQ(updater::installing(), (Progress{"", "Installerer…", true}));
  // Only the message of the stall notice is checked here; the gate and install tests rely on it
  // also being a sliding-bar payload.
  EXPECT_EQ(updater::stall_notice().message,
            "Dette tar lengre tid enn vanlig. Du kan avslutte med Ctrl+Q og prøve igjen senere.");
  // The JSON keeps the keys in the order percentText, message, indeterminate. The ellipsis is
  // written as its own character rather than escaped; the page-side tests compare these exact
  // bytes.
  EXPECT_EQ(updater::to_json_text(updater::progress(1, 3)),
            R"({"percentText":"33%","message":"Laster ned… 33 %","indeterminate":false})");
}

// The gate decides which chunk events reach the window. It lets through the first one, any whose
// percentage text differs from the one before, and any that comes with a stall notice.
TEST(ProgressGate, FirstChunkChangesAndAfterANotice) {
  // The gate holds state between calls, so the steps below must run in order; each answer depends
  // on what went before.
  updater::ProgressGate gate;
  // Trace for a total of 1000: 1 byte is 0.1 % and the first chunk, so it is sent. 2 bytes is
  // still 0 %, so it is not. 10 bytes is 1 %, which is new. 11 bytes is 1.1 %, still 1 %. 12 bytes
  // is also 1 %, but the notice flag forces a send.
  const struct {
    Progress p;
    bool notice;
    bool sent;
  } steps[] = {
      {updater::progress(1, 1000), false, true},   // first chunk
      {updater::progress(2, 1000), false, false},  // still 0 %
      {updater::progress(10, 1000), false, true},  // 1 %
      {updater::progress(11, 1000), false, false},
      {updater::progress(12, 1000), true, true},  // after a stall notice, the same percentage again
      {updater::progress(13, 1000), false, false},
  };
  for (const auto& s : steps) EXPECT_EQ(gate.should_send(s.p, s.notice), s.sent) << s.p.message;

  // Without a size, every call yields the same sliding-bar payload, so the percentage never
  // changes. Only the first call and a call flagged with a notice pass.
  updater::ProgressGate unknown;  // no size: the sliding bar once, then nothing until a notice
  EXPECT_TRUE(unknown.should_send(updater::progress(1, std::nullopt), false));
  EXPECT_FALSE(unknown.should_send(updater::progress(2, std::nullopt), false));
  EXPECT_FALSE(unknown.should_send(updater::progress(3, std::nullopt), false));
  EXPECT_TRUE(unknown.should_send(updater::progress(4, std::nullopt), true));
}

// tick(elapsed, last_data) measures idle time as elapsed minus last_data. The first limit brings
// the notice and the second brings the failure, each reached at equality. The notice is given at
// most once per watch, even after data resumes and stalls again.
TEST(StallWatch, OneNoticePerInstallationThenTheError) {
  using S = updater::StallWatch::Step;
  // Trace: 15000 − 0 = 15000 ms idle reaches the notice. 16000 − 15990 = 10 ms means data is
  // flowing. 40000 − 16000 = 24000 ms is past the notice limit, but that was spent. 46000 − 16000
  // = 30000 ms fails, while 45999 gives 29999 ms and continues.
  updater::StallWatch w(15000ms, 30000ms);
  const struct {
    std::chrono::milliseconds elapsed, last_data;
    S want;
  } ticks[] = {
      {14999ms, 0ms, S::Continue}, {15000ms, 0ms, S::SendNotice}, {15025ms, 0ms, S::Continue},
      {16000ms, 15990ms, S::Continue},  // data came back
      {40000ms, 16000ms, S::Continue},  // stalled again for 24 s: no second notice
      {45999ms, 16000ms, S::Continue}, {46000ms, 16000ms, S::Fail},
      {100ms, 200ms, S::Continue},  // last data after the clock reading: idle counts as 0
  };
  // The same watch sees every tick in order; a fresh watch per tick would send the notice twice.
  for (const auto& t : ticks) EXPECT_EQ(w.tick(t.elapsed, t.last_data), t.want) << t.elapsed.count();
}

// RateFloor(bytes, window) compares the bytes gained over each whole window with the floor, and
// only once that window has ended. At 10000 ms, 1000 bytes exactly meets the floor, and 1000
// becomes the count the next window starts from. At 20000 ms, 1999 − 1000 = 999 falls one short.
TEST(RateFloor, TooFewBytesInAWholeWindow) {
  // 1000 bytes in every window of 10 s.
  updater::RateFloor floor(1000, 10s);
  // elapsed is time since the download began and downloaded is the running total, not the bytes of
  // one chunk.
  const struct {
    std::chrono::milliseconds elapsed;
    std::uint64_t downloaded;
    bool too_slow;
  } steps[] = {
      {0ms, 0, false},
      {9999ms, 0, false},  // the first window is not over
      {10000ms, 1000, false},  // just enough: the next window starts here
      {15000ms, 1001, false},
      {19999ms, 1999, false},
      {20000ms, 1999, true},  // 999 bytes in the second window
  };
  for (const auto& s : steps) EXPECT_EQ(floor.too_slow(s.elapsed, s.downloaded), s.too_slow) << s.elapsed.count();

  // Trace: 100 ms per byte is 10 bytes a second, or 100 bytes when the first window closes at 10
  // s. That is under 1000, so too_slow first turns true exactly then, and the loop stops with at
  // equal to 10 s.
  updater::RateFloor trickle(1000, 10s);  // a byte at a time never comes up to it
  std::chrono::milliseconds at{0};
  std::uint64_t bytes = 0;
  while (at < 60s && !trickle.too_slow(at, bytes)) {
    at += 100ms;
    ++bytes;
  }
  EXPECT_EQ(at, 10s) << "given up at the end of the first window";

  // Here the total is t in milliseconds times 2, which is 2000 bytes a second or 20000 per
  // 10-second window. That is twenty times the floor, across 2400 checks spread over ten minutes.
  updater::RateFloor steady(1000, 10s);  // a slow but steady download is never given up
  for (std::chrono::milliseconds t{0}; t < 600s; t += 250ms)
    ASSERT_FALSE(steady.too_slow(t, static_cast<std::uint64_t>(t.count()) * 2)) << t.count();
}

// read_manifest(json, running, platform) returns a Result holding an optional update. An error
// means the manifest is unusable, none means nothing newer is offered, and a value carries the
// fields of the offer. The older case without platforms still succeeds, so a version that is not
// newer ends the reading before any platform entry is looked for.
TEST(Manifest, OfferedUpdateOrNone) {
  const std::string entry = R"("platforms":{"linux-x86_64":{"url":"https://u/p.tar.gz","signature":"sig"}})";
  const struct {
    const char* name;
    std::string json;
    const char* running;
    bool ok;
    bool offered;
    std::string error;
  } cases[] = {
      {"newer", R"({"version":"1.0.31","pub_date":"d","notes":"n",)" + entry + "}", "1.0.30", true, true, ""},
      {"leading v", R"({"version":"v1.1",)" + entry + "}", "1.0.30", true, true, ""},
      {"same", R"({"version":"1.0.30",)" + entry + "}", "1.0.30", true, false, ""},
      {"same, written longer", R"({"version":"1.0.30.0",)" + entry + "}", "1.0.30", true, false, ""},
      {"older", R"({"version":"1.0.29",)" + entry + "}", "1.0.30", true, false, ""},
      {"older, no platform needed", R"({"version":"1.0.29"})", "1.0.30", true, false, ""},
      // A pre-release ranks below its release: a copy running one is offered the release,
      // and a copy running the release is not offered its pre-releases.
      {"release after its pre-release", R"({"version":"1.0.31",)" + entry + "}", "1.0.31-rc1", true, true, ""},
      {"pre-release of the running release", R"({"version":"1.0.31-rc2",)" + entry + "}", "1.0.31", true, false, ""},
      {"later pre-release", R"({"version":"1.0.31-rc.2",)" + entry + "}", "1.0.31-rc.1", true, true, ""},
      {"pre-release of a later release", R"({"version":"1.0.32-beta",)" + entry + "}", "1.0.31", true, true, ""},
      {"empty pre-release", R"({"version":"1.0.31-",)" + entry + "}", "1.0.30", false, false,
       "the manifest has no readable version"},
      {"no version", "{" + entry + "}", "1.0.30", false, false, "the manifest has no readable version"},
      {"bad version", R"({"version":"1.x",)" + entry + "}", "1.0.30", false, false, "the manifest has no readable version"},
      {"not JSON", "<html>", "1.0.30", false, false, "the manifest is not a JSON object"},
      {"array", "[]", "1.0.30", false, false, "the manifest is not a JSON object"},
      {"other platform", R"({"version":"2","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})", "1.0.30",
       false, false, "the manifest has no package for linux-x86_64"},
      {"no signature", R"({"version":"2","platforms":{"linux-x86_64":{"url":"u"}}})", "1.0.30", false, false,
       "the manifest's entry for linux-x86_64 lacks its url or signature"},
  };
  // The platform key is passed in rather than taken from the running machine, so the darwin entry
  // counts as another platform on any host.
  for (const auto& c : cases) {
    const auto r = updater::read_manifest(c.json, c.running, "linux-x86_64");
    // ASSERT stops the test on a wrong ok flag, before error() or value() is read on the wrong
    // kind of result; the error text is added to the message when there is one.
    ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
    // Error texts are compared whole, so any change to their wording must be made here as well.
    if (!r.ok()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    EXPECT_EQ(r.value().has_value(), c.offered) << c.name;
  }
  // An offered update copies version, pub_date and notes from the top level, and url and signature
  // from the entry for the platform.
  const auto u = updater::read_manifest(R"({"version":"1.0.31","pub_date":"d","notes":"n",)" + entry + "}", "1.0.30",
                                        "linux-x86_64");
  ASSERT_TRUE(u.ok() && u.value());
  EXPECT_EQ(u.value()->version, "1.0.31");
  EXPECT_EQ(u.value()->pub_date, "d");
  EXPECT_EQ(u.value()->notes, "n");
  EXPECT_EQ(u.value()->url, "https://u/p.tar.gz");
  EXPECT_EQ(u.value()->signature, "sig");
}

// compare_versions returns none when either side cannot be read, and otherwise a number whose sign
// alone is tested. Leading v prefixes, trailing zero parts and build data after + do not change
// the order. Pre-release identifiers follow semantic versioning precedence.
TEST(Versions, SemanticPrecedence) {
  const struct {
    const char* a;
    const char* b;
    std::optional<int> order;  // the sign of a against b; none: not comparable
  } cases[] = {
      {"1.0.31", "1.0.30", 1},
      {"1.0.30", "1.0.30.0", 0},
      {"v1.1", "1.0.30", 1},
      {"1.0.10", "1.0.9", 1},  // numbers, not text
      {"1.0.31-rc1", "1.0.31", -1},
      {"1.0.31-rc1", "1.0.30", 1},
      {"1.0.31-alpha", "1.0.31-alpha.1", -1},  // fewer identifiers first
      {"1.0.31-alpha.1", "1.0.31-alpha.beta", -1},  // numeric before alphanumeric
      {"1.0.31-alpha.beta", "1.0.31-beta", -1},
      {"1.0.31-beta.2", "1.0.31-beta.11", -1},  // numeric identifiers as numbers
      {"1.0.31-rc.1", "1.0.31", -1},
      {"1.0.31-RC1", "1.0.31-rc1", -1},  // by their bytes
      {"1.0.31+build.7", "1.0.31", 0},  // build data does not rank
      {"1.0.31-rc1+b", "1.0.31-rc1", 0},
      {"1.0.31-", "1.0.31", std::nullopt},
      {"1.0.31-rc..1", "1.0.31", std::nullopt},
      {"1.0.31-r_c", "1.0.31", std::nullopt},
      {"1..31", "1.0.31", std::nullopt},
      {"1.x", "1.0", std::nullopt},
      {"", "1.0", std::nullopt},
  };
  // This maps any int to −1, 0 or 1. For example, −7 gives 0 − 1 = −1, so callers need not return
  // exactly ±1.
  const auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& c : cases) {
    const auto ab = updater::compare_versions(c.a, c.b);
    // Comparing both ways checks that swapping the sides flips the sign. A comparison that is not
    // antisymmetric would let a version both outrank and be outranked.
    const auto ba = updater::compare_versions(c.b, c.a);
    ASSERT_EQ(ab.has_value(), c.order.has_value()) << c.a << " vs " << c.b;
    // Cases that cannot be compared end here, once the missing value has been checked.
    if (!ab) continue;
    EXPECT_EQ(sign(*ab), *c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(*ba), -*c.order) << c.b << " vs " << c.a;
  }
}

// manifest_for picks a manifest only on a whole, exact match of the base address with one of the
// two channel bases. Fields go in the order production base, staging base, production manifest,
// staging manifest. A trailing slash, different letter case or another scheme all give none.
TEST(Channels, ExactWholeTextComparison) {
  const updater::Channels c{"https://elev.example", "https://staging.example", "https://m/prod", "https://m/staging"};
  EXPECT_EQ(updater::manifest_for("https://elev.example", c), "https://m/prod");
  EXPECT_EQ(updater::manifest_for("https://staging.example", c), "https://m/staging");
  for (const char* base : {"https://elev.example/", "https://ELEV.example", "http://elev.example", ""})
    EXPECT_EQ(updater::manifest_for(base, c), std::nullopt) << base;
}

// bounded<T>(limit, op) runs op and gives back its value. An empty result, an error or an op that
// outlasts the limit all come out as none, so callers see a single none case.
TEST(Bounded, ValueNoneFailureAndLateness) {
  using R = common::Result<std::optional<int>>;
  EXPECT_EQ(updater::bounded<int>(1s, [] { return R(std::optional<int>(7)); }), 7);
  EXPECT_EQ(updater::bounded<int>(1s, [] { return R(std::optional<int>()); }), std::nullopt);
  EXPECT_EQ(updater::bounded<int>(1s, [] { return R(common::err("no")); }), std::nullopt);
  // The shared_future is copyable, so the lambda that captures it stays copyable while it blocks
  // until the promise is set.
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  // The operation waits on the gate far past 50 ms. Getting none back here shows bounded returns
  // at the limit instead of waiting for the operation.
  EXPECT_EQ(updater::bounded<int>(50ms,
                                  [gate] {
                                    gate.wait();
                                    return R(std::optional<int>(1));
                                  }),
            std::nullopt);
  // Without setting the value, the operation would block its thread for the rest of the process.
  release->set_value();  // the late operation ends on its own thread
}

}  // namespace
