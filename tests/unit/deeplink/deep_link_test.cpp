// Deep links: which links open the student page with which code and slowboot
// value, the exact log lines, and a hand-over of several links.
#include "deeplink/deep_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/deployment.h"

namespace {

// Cases run on both origins because only the staging one lets a slowboot value through; trailing
// slashes added to either make no difference.
const std::string B = config::kProdOrigin;
const std::string S = config::kStagingOrigin;

// Per the table, white space around the code is trimmed, Unicode spaces included, and letters are
// upper-cased. Only exactly six characters from a set without 1, I, O and 0 then pass; anything
// else gives nullopt. For example " \t abc234\n" trims to "abc234" and becomes "ABC234", while "AB
// C23" keeps its inner space and fails.
TEST(NormaliseCode, TrimsUpperCasesAndChecksTheSymbols) {
  struct Case {
    const char* value;
    std::optional<std::string> code;
  };
  for (const auto& c : std::vector<Case>{
           {"ABC234", "ABC234"},
           {"abc234", "ABC234"},
           {" \t abc234\n", "ABC234"},
           {"\u2003abc234\u00a0", "ABC234"},  // Unicode white space too
           {"ZZZZZZ", "ZZZZZZ"},
           {"HJKLMN", "HJKLMN"},
           {"ABC1DE", std::nullopt},  // no 1, O, 0 and I
           {"ABCODE", std::nullopt},
           {"abc0de", std::nullopt},
           {"ABCIDE", std::nullopt},
           {"ABC23", std::nullopt},
           {"ABC2345", std::nullopt},
           {"AB C23", std::nullopt},
           {"ABC23\u00e4", std::nullopt},
           {"ABC23-", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(deep_link::normalise_code(c.value), c.code) << "'" << c.value << "'";
  }
}

// Fields: base is the app origin, url is the incoming link, and target is the expected page, or
// nullopt for a refusal. locked and fokus default to false, so most rows give only three fields.
struct TargetCase {
  std::string base;
  std::string url;
  std::optional<std::string> target;
  bool locked = false;
  bool fokus = false;
};

// The rows pin the accepted shape: the scheme is compared without case, the host must be exactly
// "elev" without percent-decoding, and the path must be empty or one "/". User info, port and
// fragment are ignored. The page is the base with trailing slashes removed, plus "/elev", plus
// "?kode=" and the normalised code when there is one.
TEST(DeepLinkTarget, AcceptsOnlyLumeravikElev) {
  // Only the first pair named kode or code is read, with names compared case-sensitively. Its
  // value is percent-decoded with + as space, so "+abc234+" becomes "ABC234". In
  // "code=XYZ789&kode=ABC234" the code pair comes first and wins, and a failing first pair such as
  // kode=bad leaves no code even when a valid one follows. On staging a forwarded slowboot is
  // decoded and placed after the code wherever it sat in the link.
  const std::vector<TargetCase> cases = {
      {B, "lumeravik://elev?kode=abc234", B + "/elev?kode=ABC234"},
      {B, "lumeravik://elev/?code=%20abc234%20", B + "/elev?kode=ABC234"},
      {B, "lumeravik://elev?code=+abc234+", B + "/elev?kode=ABC234"},
      {B, "lumeravik://elev?kode=ABC234&code=XYZ789", B + "/elev?kode=ABC234"},
      {B, "lumeravik://elev?code=XYZ789&kode=ABC234", B + "/elev?kode=XYZ789"},
      {B, "lumeravik://elev?x=1&kode=abc234&kode=XYZ789", B + "/elev?kode=ABC234"},
      // A code that fails is dropped; the page still opens.
      {B, "lumeravik://elev?kode=ABC1DE", B + "/elev"},
      {B, "lumeravik://elev?kode=ABCODE", B + "/elev"},
      {B, "lumeravik://elev?kode=ABC0DE", B + "/elev"},
      {B, "lumeravik://elev?kode=ABC23", B + "/elev"},
      {B, "lumeravik://elev?kode=ABC2345", B + "/elev"},
      // The first code pair counts even when it fails.
      {B, "lumeravik://elev?kode=bad&code=ABC234", B + "/elev"},
      {B, "lumeravik://elev?KODE=abc234", B + "/elev"},
      {B, "lumeravik://elev", B + "/elev"},
      {B, "LUMERAVIK://elev", B + "/elev"},
      {B, "lumeravik://elev/", B + "/elev"},
      {B, "lumeravik://u:p@elev:99/?kode=abc234#x", B + "/elev?kode=ABC234"},
      {B + "//", "lumeravik://elev?kode=abc234", B + "/elev?kode=ABC234"},
      // Host exact and case-sensitive, path empty or "/".
      {B, "lumeravik://ELEV", std::nullopt},
      {B, "lumeravik://Elev?kode=abc234", std::nullopt},
      {B, "lumeravik://el%65v", std::nullopt},
      {B, "lumeravik://elev/start", std::nullopt},
      {B, "lumeravik://elev//", std::nullopt},
      {B, "lumeravik://larer", std::nullopt},
      {B, "lumeravik:elev", std::nullopt},
      {B, "lumeravik:///elev", std::nullopt},
      {B, "https://elev/?kode=abc234", std::nullopt},
      {B, "lumeravikx://elev", std::nullopt},
      {B, "not a url", std::nullopt},
      {B, "", std::nullopt},
      // Refused while locked or in a focus session, whatever the link.
      {B, "lumeravik://elev?kode=abc234", std::nullopt, true, false},
      {B, "lumeravik://elev", std::nullopt, false, true},
      {B, "lumeravik://elev", std::nullopt, true, true},
      // Slowboot: forwarded only on the staging origin, after the code.
      {B, "lumeravik://elev?kode=abc234&slowboot=warmup", B + "/elev?kode=ABC234"},
      {S, "lumeravik://elev?slowboot=exam-load:30s:once,warmup", S + "/elev?slowboot=exam-load:30s:once,warmup"},
      {S, "lumeravik://elev?slowboot=warmup&kode=abc234", S + "/elev?kode=ABC234&slowboot=warmup"},
      {S + "/", "lumeravik://elev?slowboot=a%3A5", S + "/elev?slowboot=a:5"},
      {S, "lumeravik://elev?slowboot=Exam&kode=abc234", S + "/elev?kode=ABC234"},
  };
  // Either flag refuses the link before its content matters, which is why those rows use links
  // that would otherwise pass.
  for (const auto& c : cases) {
    EXPECT_EQ(deep_link::deep_link_target(c.base, c.url, c.locked, c.fokus), c.target)
        << c.base << " " << c.url << " locked=" << c.locked << " fokus=" << c.fokus;
  }
}

// The rows pin the grammar: items are separated by single commas. Each item is a name of
// lower-case letters with hyphens only between letters, then optionally a duration, then
// optionally :once as the last part. Six digits pass and seven fail, 999s passes and 1234s fails,
// and an upper-case S fails.
TEST(Slowboot, GrammarAndLength) {
  // This is the whole reason text for a value that breaks the grammar or the length; it is
  // compared in full.
  const std::string grammar =
      "dropped: not name[:dur][:once](,\u2026) (name a-z with hyphens; dur digits, Ns or never), at most 120 "
      "characters";
  struct Case {
    std::string value;  // put into the query as it is
    bool forwarded;
  };
  const std::string item = "abcdefghi,";  // 10 bytes
  std::string v120;
  // Twelve 10-byte items make 120 bytes ending in a comma, which the next line replaces so the
  // value stays valid exactly at the limit; v120 plus "y" is 121 bytes and is dropped.
  for (int i = 0; i < 12; ++i) v120 += item;
  v120.back() = 'x';  // "…,abcdefghix": 120 bytes, no trailing comma
  const std::vector<Case> cases = {
      {"warmup", true},
      {"exam-load:30s:once,warmup", true},
      {"a:never", true},
      {"a:123456", true},
      {"a:once", true},
      {"a:5:once", true},
      {"a:999s", true},
      {"a:0", true},
      {"a-b-c:never:once", true},
      {v120, true},
      {v120 + "y", false},
      {"a:1234s", false},
      {"a:1234567", false},
      {"Exam", false},
      {"a-", false},
      {"-a", false},
      {"a--b", false},
      {"a,,", false},
      {"a,", false},
      {",a", false},
      {"a:5:twice", false},
      {"a:once:once", false},
      {"a:5:once:x", false},
      {"a:", false},
      {":5", false},
      {"a:s", false},
      {"a:5S", false},
      {"a b", false},
      {"\u00e6", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The value goes into the query unescaped, so a space or a non-ASCII byte reaches the parser
    // as it is.
    const auto url = common::parse_url("lumeravik://elev?slowboot=" + c.value);
    ASSERT_TRUE(url.ok()) << c.value;
    const auto got = deep_link::slowboot_for(S, *url);
    if (c.forwarded) {
      EXPECT_EQ(got.kind, deep_link::Slowboot::Kind::Forwarded) << c.value;
      EXPECT_EQ(got.text, c.value);
    } else {
      EXPECT_EQ(got.kind, deep_link::Slowboot::Kind::Dropped) << c.value;
      EXPECT_EQ(got.text, grammar) << c.value;
    }
    // Another base drops every value, valid or not, with the first reason.
    const auto prod = deep_link::slowboot_for(B, *url);
    EXPECT_EQ(prod.kind, deep_link::Slowboot::Kind::Dropped) << c.value;
    EXPECT_EQ(prod.text, "not forwarded: this build's host is not staging") << c.value;
  }
  // Only the first slowboot pair counts; without one it is absent.
  EXPECT_EQ(deep_link::slowboot_for(S, *common::parse_url("lumeravik://elev?slowboot=a&slowboot=B")).text, "a");
  // A query without a slowboot key and a link without any query both give Absent, which is kept
  // apart from Dropped.
  EXPECT_EQ(deep_link::slowboot_for(S, *common::parse_url("lumeravik://elev?kode=x")).kind,
            deep_link::Slowboot::Kind::Absent);
  EXPECT_EQ(deep_link::slowboot_for(S, *common::parse_url("lumeravik://elev")).kind,
            deep_link::Slowboot::Kind::Absent);
}

// A reason comes back only when a slowboot value is present and dropped; a forwarded value, a link
// without one and an unparsable link all give nullopt. S with three slashes still counts as
// staging, so Exam fails the grammar rather than the host check.
TEST(SlowbootDropped, GivesTheReasonOnlyForADroppedValue) {
  EXPECT_EQ(deep_link::slowboot_dropped(B, "lumeravik://elev?slowboot=warmup"),
            "not forwarded: this build's host is not staging");
  EXPECT_EQ(deep_link::slowboot_dropped(S + "///", "lumeravik://elev?slowboot=Exam").value_or("").substr(0, 8),
            "dropped:");
  EXPECT_EQ(deep_link::slowboot_dropped(S + "/", "lumeravik://elev?slowboot=warmup"), std::nullopt);
  EXPECT_EQ(deep_link::slowboot_dropped(B, "lumeravik://elev?kode=abc234"), std::nullopt);
  EXPECT_EQ(deep_link::slowboot_dropped(B, "not a url"), std::nullopt);
}

// The shell as a deep link sees it.
struct FakeShell {
  // Each flag is read through a lambda at the moment of the call, so a test may change it between
  // links.
  bool locked = false, fokus = false, main_window = true;
  // When this is set, navigate_main still records the URL and then fails with this text.
  std::optional<std::string> navigate_error;
  std::vector<std::string> lines, navigations;

  // The lambdas capture this, so the Context sees later field changes and must not outlive its
  // FakeShell.
  deep_link::Context context() {
    deep_link::Context ctx;
    ctx.log = [this](std::string_view l) { lines.emplace_back(l); };
    ctx.writing_locked = [this] { return locked; };
    ctx.fokus_running = [this] { return fokus; };
    ctx.has_main_window = [this] { return main_window; };
    ctx.navigate_main = [this](const std::string& url) -> common::Status {
      navigations.push_back(url);
      if (navigate_error) return common::err(*navigate_error);
      return common::ok_status();
    };
    ctx.staging_origin = S;
    return ctx;
  }
};

// An accepted link first logs "url -> target". At most one more line follows, for a slowboot
// dropped on production, a missing main window (then nothing is navigated) or a failed navigation.
// A refused link logs one line with both flags. A forwarded slowboot adds no line.
TEST(HandleDeepLink, LogsAndNavigates) {
  struct Case {
    const char* name;
    std::string base, url;
    bool locked, fokus, main_window;
    std::optional<std::string> navigate_error;
    std::vector<std::string> lines, navigations;
  };
  const std::string link = "lumeravik://elev?kode=abc234";
  const std::string target = B + "/elev?kode=ABC234";
  // In the line-break rows the logged link shows its break as backslash n, so outside text stays
  // on one line. The target comes from the parsed link: "el\nev" parses to host elev and is
  // accepted.
  const std::vector<Case> cases = {
      {"accepted", B, link, false, false, true, {}, {"[deep-link] " + link + " -> " + target}, {target}},
      {"refused_host", B, "lumeravik://ELEV", false, false, true, {},
       {"[deep-link] refused: lumeravik://ELEV (locked=false fokus=false)"}, {}},
      {"locked", B, link, true, false, true, {}, {"[deep-link] refused: " + link + " (locked=true fokus=false)"}, {}},
      {"fokus", B, link, false, true, true, {}, {"[deep-link] refused: " + link + " (locked=false fokus=true)"}, {}},
      {"both", B, link, true, true, true, {}, {"[deep-link] refused: " + link + " (locked=true fokus=true)"}, {}},
      {"slowboot_on_prod", B, link + "&slowboot=warmup", false, false, true, {},
       {"[deep-link] " + link + "&slowboot=warmup -> " + target,
        "[deep-link] slowboot not forwarded: this build's host is not staging"},
       {target}},
      {"slowboot_on_staging", S, "lumeravik://elev?slowboot=warmup", false, false, true, {},
       {"[deep-link] lumeravik://elev?slowboot=warmup -> " + S + "/elev?slowboot=warmup"},
       {S + "/elev?slowboot=warmup"}},
      {"no_main_window", B, link, false, false, false, {},
       {"[deep-link] " + link + " -> " + target, "[deep-link] no main window to navigate"}, {}},
      // Outside text keeps to its own line; the parser itself drops the line break.
      {"line_break_refused", B, "lumeravik://ELEV\n[deep-link] x", false, false, true, {},
       {"[deep-link] refused: lumeravik://ELEV\\n[deep-link] x (locked=false fokus=false)"}, {}},
      {"line_break_accepted", B, "lumeravik://el\nev", false, false, true, {},
       {"[deep-link] lumeravik://el\\nev -> " + B + "/elev"}, {B + "/elev"}},
      {"navigate_fails", B, link, false, false, true, "web view gone",
       {"[deep-link] " + link + " -> " + target, "[deep-link] navigate FAILED: web view gone"}, {target}},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    shell.locked = c.locked;
    shell.fokus = c.fokus;
    shell.main_window = c.main_window;
    shell.navigate_error = c.navigate_error;
    deep_link::handle_deep_link(shell.context(), c.base, c.url);
    EXPECT_EQ(shell.lines, c.lines) << c.name;
    EXPECT_EQ(shell.navigations, c.navigations) << c.name;
  }
}

// The lock is on only for the middle call. Two navigations and a refusal as the second line show
// the flag is read per link, not when the Context is built.
TEST(HandleDeepLink, ReadsTheFlagsOnEveryCall) {
  FakeShell shell;
  const auto ctx = shell.context();
  deep_link::handle_deep_link(ctx, B, "lumeravik://elev");
  shell.locked = true;
  deep_link::handle_deep_link(ctx, B, "lumeravik://elev");
  shell.locked = false;
  deep_link::handle_deep_link(ctx, B, "lumeravik://elev");
  EXPECT_EQ(shell.navigations, (std::vector<std::string>{B + "/elev", B + "/elev"}));
  EXPECT_EQ(shell.lines[1], "[deep-link] refused: lumeravik://elev (locked=true fokus=false)");
}

// A hand-over must be a JSON array of strings that all parse as URLs. Each entry is then handled
// in order by the single-link rules, and a refused entry does not stop those after it.
TEST(HandleDeepLinkEvent, HandlesEachUrlInOrderOrDropsTheWholeNotification) {
  {
    FakeShell shell;
    deep_link::handle_deep_link_event(shell.context(), B,
                                      R"(["LUMERAVIK://elev?kode=abc234", "lumeravik://ELEV", "lumeravik://elev"])");
    // The first line shows the scheme lower-cased though it arrived in upper case, so entries are
    // handed on in the parser's form.
    EXPECT_EQ(shell.lines, (std::vector<std::string>{
                               "[deep-link] lumeravik://elev?kode=abc234 -> " + B + "/elev?kode=ABC234",
                               "[deep-link] refused: lumeravik://ELEV (locked=false fokus=false)",
                               "[deep-link] lumeravik://elev -> " + B + "/elev",
                           }));
    EXPECT_EQ(shell.navigations, (std::vector<std::string>{B + "/elev?kode=ABC234", B + "/elev"}));
  }
  // Any other shape drops the whole notification, even where a valid link sits beside a number, a
  // nested array or an unparsable string.
  for (const char* payload : {"", "not json", "\"lumeravik://elev\"", R"({"url":"lumeravik://elev"})",
                              R"(["lumeravik://elev", 1])", R"(["lumeravik://elev", "not a url"])",
                              R"([["lumeravik://elev"]])", "[]"}) {
    FakeShell shell;
    deep_link::handle_deep_link_event(shell.context(), B, payload);
    EXPECT_TRUE(shell.lines.empty()) << payload;
    EXPECT_TRUE(shell.navigations.empty()) << payload;
  }
}

// A launch's own links reach the handler in the form a hand-over's do, each alone.
TEST(FacilityUrls, EachLinkInTheParsersFormTheUnparsableLeftOut) {
  // Arguments that fail to parse, such as one with a space in the host, are left out. The rest
  // come back with the scheme lower-cased and percent escapes kept as written. The form without
  // slashes passes here although the target check later refuses it.
  EXPECT_EQ(deep_link::facility_urls({"LUMERAVIK://elev?kode=abc234", "lumeravik:elev?kode=abc234", "not a url",
                                      "Lumeravik://elev/?code=%20abc234%20", "lumeravik://bad host"}),
            (std::vector<std::string>{"lumeravik://elev?kode=abc234", "lumeravik:elev?kode=abc234",
                                      "lumeravik://elev/?code=%20abc234%20"}));
  EXPECT_TRUE(deep_link::facility_urls({}).empty());
}

}  // namespace
