// The update window's payloads, which chunk events are sent, and the stall watch.
#include <gtest/gtest.h>

#include "updater/manifest.h"
#include "updater/progress.h"
#include "updater/updater.h"

namespace {

using namespace std::chrono_literals;
using updater::Progress;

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
  for (const auto& c : cases) EXPECT_EQ(updater::progress(c.downloaded, c.total), c.want) << c.downloaded;
  EXPECT_EQ(updater::finished(), (Progress{"100%", "Ferdig. Starter på nytt…", false}));
  EXPECT_EQ(updater::installing(), (Progress{"", "Installerer…", true}));
  EXPECT_EQ(updater::stall_notice().message,
            "Dette tar lengre tid enn vanlig. Du kan avslutte med Ctrl+Q og prøve igjen senere.");
  EXPECT_EQ(updater::to_json_text(updater::progress(1, 3)),
            R"({"percentText":"33%","message":"Laster ned… 33 %","indeterminate":false})");
}

TEST(ProgressGate, FirstChunkChangesAndAfterANotice) {
  updater::ProgressGate gate;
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

  updater::ProgressGate unknown;  // no size: the sliding bar once, then nothing until a notice
  EXPECT_TRUE(unknown.should_send(updater::progress(1, std::nullopt), false));
  EXPECT_FALSE(unknown.should_send(updater::progress(2, std::nullopt), false));
  EXPECT_FALSE(unknown.should_send(updater::progress(3, std::nullopt), false));
  EXPECT_TRUE(unknown.should_send(updater::progress(4, std::nullopt), true));
}

TEST(StallWatch, OneNoticePerInstallationThenTheError) {
  using S = updater::StallWatch::Step;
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
  for (const auto& t : ticks) EXPECT_EQ(w.tick(t.elapsed, t.last_data), t.want) << t.elapsed.count();
}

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
      {"no version", "{" + entry + "}", "1.0.30", false, false, "the manifest has no readable version"},
      {"bad version", R"({"version":"1.x",)" + entry + "}", "1.0.30", false, false, "the manifest has no readable version"},
      {"not JSON", "<html>", "1.0.30", false, false, "the manifest is not a JSON object"},
      {"array", "[]", "1.0.30", false, false, "the manifest is not a JSON object"},
      {"other platform", R"({"version":"2","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})", "1.0.30",
       false, false, "the manifest has no package for linux-x86_64"},
      {"no signature", R"({"version":"2","platforms":{"linux-x86_64":{"url":"u"}}})", "1.0.30", false, false,
       "the manifest's entry for linux-x86_64 lacks its url or signature"},
  };
  for (const auto& c : cases) {
    const auto r = updater::read_manifest(c.json, c.running, "linux-x86_64");
    ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
    if (!r.ok()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    EXPECT_EQ(r.value().has_value(), c.offered) << c.name;
  }
  const auto u = updater::read_manifest(R"({"version":"1.0.31","pub_date":"d","notes":"n",)" + entry + "}", "1.0.30",
                                        "linux-x86_64");
  ASSERT_TRUE(u.ok() && u.value());
  EXPECT_EQ(u.value()->version, "1.0.31");
  EXPECT_EQ(u.value()->pub_date, "d");
  EXPECT_EQ(u.value()->notes, "n");
  EXPECT_EQ(u.value()->url, "https://u/p.tar.gz");
  EXPECT_EQ(u.value()->signature, "sig");
}

TEST(Channels, ExactWholeTextComparison) {
  const updater::Channels c{"https://elev.example", "https://staging.example", "https://m/prod", "https://m/staging"};
  EXPECT_EQ(updater::manifest_for("https://elev.example", c), "https://m/prod");
  EXPECT_EQ(updater::manifest_for("https://staging.example", c), "https://m/staging");
  for (const char* base : {"https://elev.example/", "https://ELEV.example", "http://elev.example", ""})
    EXPECT_EQ(updater::manifest_for(base, c), std::nullopt) << base;
}

TEST(Bounded, ValueNoneFailureAndLateness) {
  using R = common::Result<std::optional<int>>;
  EXPECT_EQ(updater::bounded<int>(1s, [] { return R(std::optional<int>(7)); }), 7);
  EXPECT_EQ(updater::bounded<int>(1s, [] { return R(std::optional<int>()); }), std::nullopt);
  EXPECT_EQ(updater::bounded<int>(1s, [] { return R(common::err("no")); }), std::nullopt);
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  EXPECT_EQ(updater::bounded<int>(50ms,
                                  [gate] {
                                    gate.wait();
                                    return R(std::optional<int>(1));
                                  }),
            std::nullopt);
  release->set_value();  // the late operation ends on its own thread
}

}  // namespace
