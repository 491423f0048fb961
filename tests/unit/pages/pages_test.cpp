/*
 * Tests for the embedded pages and the injected script. body_for_request must map any request
 * address to one of four pages, with Offline as the default. text must return each page byte for
 * byte as its source file under OSTRELIN_SOURCE_DIR, with the deployment origins and the quit key
 * filled in. fill_bridge must substitute and escape the bridge template's placeholders. The
 * expected texts are built from the sources with the same helpers, so a change to a page file
 * needs no change here unless a checked needle or count changes.
 */
#include "pages/pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "config/deployment.h"

namespace {

using pages::Page;

// Binary mode keeps every byte for the exact comparisons. A missing file fails the EXPECT but
// still returns an empty string.
std::string read_source(const std::string& name) {
  std::ifstream in(std::string(OSTRELIN_SOURCE_DIR) + "/pages/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Counts matches that do not overlap, because each search resumes after the end of the previous
// match: "aaaa" holds "aa" twice, not three times.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// Each search resumes after the inserted text, so a replacement that contains `from` is not
// rescanned. Replacing "a" with "aa" in "aa" gives "aaa" and then "aaaa", and the loop ends.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Readable names for failure messages; "?" covers a value outside the four enumerators.
const char* page_name(Page p) {
  switch (p) {
    case Page::Offline: return "Offline";
    case Page::Klokke: return "Klokke";
    case Page::Oppdaterer: return "Oppdaterer";
    case Page::Flytter: return "Flytter";
  }
  return "?";
}

TEST(BodyForRequest, PicksThePageByNameOrHost) {
  struct Case {
    const char* uri;
    Page want;
  };
  const std::vector<Case> cases = {
      // The scheme form names the page by its host.
      {"ostrelin://klokke", Page::Klokke},
      {"ostrelin://klokke/", Page::Klokke},
      {"ostrelin://oppdaterer", Page::Oppdaterer},
      {"ostrelin://flytter", Page::Flytter},
      {"ostrelin://offline", Page::Offline},
      // Exact compare: no case folding, no prefix match.
      {"ostrelin://Klokke", Page::Offline},
      {"ostrelin://KLOKKE/", Page::Offline},
      {"ostrelin://klokkex", Page::Offline},
      {"ostrelin://klokk", Page::Offline},
      // A path, when there is one, wins over the host.
      {"ostrelin://klokke/x", Page::Offline},
      {"ostrelin://flytter/klokke", Page::Klokke},
      {"http://ostrelin.localhost/klokke", Page::Klokke},
      {"http://ostrelin.localhost/oppdaterer", Page::Oppdaterer},
      {"http://ostrelin.localhost/flytter", Page::Flytter},
      {"http://ostrelin.localhost/offline", Page::Offline},
      {"http://ostrelin.localhost/", Page::Offline},
      {"http://ostrelin.localhost", Page::Offline},
      {"https://any.host.example/klokke/", Page::Klokke},
      {"https://any.host.example//klokke//", Page::Klokke},
      {"https://any.host.example/a/klokke", Page::Offline},
      // Query strings and fragments never matter.
      {"ostrelin://klokke?x=1", Page::Klokke},
      {"ostrelin://klokke/?flytter", Page::Klokke},
      {"http://ostrelin.localhost/oppdaterer?step=2&x=/klokke", Page::Oppdaterer},
      {"ostrelin://oppdaterer#top", Page::Oppdaterer},
      {"ostrelin://offline?klokke", Page::Offline},
      // The host without user information and port.
      {"ostrelin://user@klokke:8080", Page::Klokke},
      {"ostrelin://klokke:80/", Page::Klokke},
      // No authority: only the path can name a page.
      {"ostrelin:klokke", Page::Klokke},
      {"ostrelin:", Page::Offline},
      {"ostrelin:/", Page::Offline},
      {"ostrelin:?klokke", Page::Offline},
      {"/klokke", Page::Klokke},
      {"/", Page::Offline},
      {"", Page::Offline},
      {"?klokke", Page::Offline},
      // An authority that is present but empty names nothing.
      {"ostrelin://", Page::Offline},
      {"ostrelin:///", Page::Offline},
      {"ostrelin:///klokke", Page::Klokke},
  };
  for (const auto& c : cases) {
    // Names are compared rather than enum values so that a failing case prints which page came
    // back.
    EXPECT_EQ(page_name(pages::body_for_request(c.uri)), std::string(page_name(c.want))) << "uri: " << c.uri;
  }
}

// The embedding must carry every byte of the files: compared against the sources
// themselves, with the offline screen's origins filled in from the deployment values
// and its quit key named as the keyboard here names it.
TEST(PageText, IsTheSourceFileWithOriginsFilled) {
  struct Case {
    Page page;
    const char* file;
  };
  for (const auto& c : std::vector<Case>{{Page::Offline, "offline.html"},
                                         {Page::Klokke, "klokke.html"},
                                         {Page::Oppdaterer, "oppdaterer.html"},
                                         {Page::Flytter, "flytter.html"}}) {
    std::string want = read_source(c.file);
    want = replace_all(want, "__PROD_ORIGIN__", config::kProdOrigin);
    want = replace_all(want, "__STAGING_ORIGIN__", config::kStagingOrigin);
    // Only the offline page has its quit key renamed; the other pages must match their sources
    // after the origins are filled.
    if (c.page == Page::Offline) want = replace_all(want, "Cmd+Q", "Ctrl+Q");
    const std::string_view got = pages::text(c.page);
    EXPECT_EQ(got, want) << c.file;
    EXPECT_TRUE(common::is_valid_utf8(got)) << c.file;
    // The byte just past the view must be NUL, so the page text can also be used as a C string.
    EXPECT_EQ(got.data()[got.size()], '\0') << c.file;
  }
  // The bridge template and cover script are compared with no substitution at all.
  EXPECT_EQ(pages::bridge_template(), read_source("bridge.js"));
  EXPECT_EQ(pages::cover_script(), read_source("cover.js"));
}

TEST(PageText, OfflineScreenCarriesTheConfiguredOrigins) {
  const std::string_view offline = pages::text(Page::Offline);
  EXPECT_EQ(offline.find("__PROD_ORIGIN__"), std::string_view::npos);
  EXPECT_EQ(offline.find("__STAGING_ORIGIN__"), std::string_view::npos);
  // Each origin appears exactly once as a quoted string literal.
  EXPECT_EQ(count_of(offline, "\"" + std::string(config::kProdOrigin) + "\""), 1u);
  EXPECT_EQ(count_of(offline, "\"" + std::string(config::kStagingOrigin) + "\""), 1u);
  // Buttons lead to these paths under the chosen origin; the focus worker's scope
  // needs the trailing slash.
  EXPECT_NE(offline.find("\"/elev\""), std::string_view::npos);
  EXPECT_NE(offline.find("\"/fokus/\""), std::string_view::npos);
}

// Pupils on this platform quit with Ctrl+Q: every place the offline screen names
// the key says so, in the markup and in both languages of the script.
TEST(PageText, OfflineScreenNamesTheQuitKeyOfThisKeyboard) {
  const std::string_view offline = pages::text(Page::Offline);
  EXPECT_EQ(count_of(offline, "Cmd"), 0u);
  // Five places name the key: the note in the markup, the quit and still-no-connection texts in
  // Norwegian, and the two matching English texts.
  EXPECT_EQ(count_of(offline, "Ctrl+Q"), 5u);
  EXPECT_NE(offline.find("quit: \"Du kan lukke appen med Ctrl+Q.\""), std::string_view::npos);
}

TEST(PageText, EachPageCarriesItsElementsAndTexts) {
  struct Case {
    Page page;
    std::vector<std::string> needles;
  };
  const std::vector<Case> cases = {
      {Page::Offline,
       {"<html lang=\"nb\">", "<meta charset=\"utf-8\">", "<title>Ostrelin \u2013 lumeravik</title>",
        "id=\"qv-offline\"", "max-width: 30rem", "#faf9f7", "#0f766e",
        "<h1 id=\"qv-title\">Ingen internettforbindelse</h1>",
        "<p id=\"qv-body\">Ostrelin \u2013 lumeravik f\u00e5r ikke kontakt med nettet. Pr\u00f8ven kan ikke starte "
        "f\u00f8r maskinen er p\u00e5 nett igjen. Si fra til l\u00e6reren din \u2014 hen kan se om skolens nett er "
        "nede, eller hjelpe deg videre.</p>",
        "<button type=\"button\" id=\"qv-retry\">Pr\u00f8v igjen</button>",
        "<button type=\"button\" id=\"qv-fokus\">Start tindrase</button>",
        "<p id=\"qv-fokus-note\">Tindrase virker uten nett n\u00e5r appen har v\u00e6rt startet \u00e9n gang med "
        "nett.</p>",
        "<p id=\"qv-note\">Du kan lukke appen med Ctrl+Q.</p>",
        // Texts the script switches to.
        "\"No internet connection\"", "\"Try again\"", "\"Start a focus session\"", "\"Pr\u00f8ver \u2026\"",
        "\"Trying \u2026\"", "\"Fortsatt ingen forbindelse. Du kan lukke appen med Ctrl+Q.\"",
        "\"Still no connection. You can close the app with Ctrl+Q.\"",
        "\"Tindrase er ikke lastet ned enn\u00e5 \u2014 start appen \u00e9n gang med nett.\"",
        "\"The focus session is not downloaded yet \u2014 start the app once with an internet connection.\"",
        "\"Focus sessions work offline once the app has been started online once.\"",
        "\"You can close the app with Ctrl+Q.\"", "window.__qvShowOffline", "location.replace(", "5000"}},
      {Page::Klokke,
       {"<title>Tindrase</title>", "#1c1917", "#fafaf9", "border-radius: 12px", "cursor: grab",
        "cursor: grabbing", "class=\"merke\"", ">Igjen</div>", "<div id=\"gjenstaar\">00:00</div>",
        "<div id=\"brukt\">Skrevet 00:00</div>", "<div id=\"maal\" hidden></div>", "<div id=\"startet\"></div>",
        "\"fokus-klokke\"", "startDragging", "\"M\u00e5l: {{minutes}} min n\u00e5dd\"",
        "\"Ny \u00f8kt startet {{time}}\"", "tabular-nums", "text-overflow: ellipsis"}},
      {Page::Oppdaterer,
       {"<title>Ostrelin - lumeravik</title>", "<h1>Oppdaterer Ostrelin \u2013 lumeravik</h1>",
        "<div id=\"spor\"><div id=\"framdrift\"></div></div>", "<p id=\"melding\">Laster ned\u2026</p>",
        "\"oppdaterer-framdrift\"", "ubestemt", "@keyframes glid", "translateX(-100%)", "translateX(250%)",
        "1.2s ease-in-out infinite alternate", "transition: width .15s", "#e7e5e4", "#0f766e"}},
      {Page::Flytter,
       {"<title>Ostrelin - lumeravik</title>", "<h1>Flytter appen til Programmer</h1>",
        "<div id=\"spor\"><div id=\"framdrift\"></div></div>",
        "<p>Da kan den oppdatere seg selv. Dette tar noen sekunder.</p>", "width: 40%", "@keyframes glid",
        "translateX(-100%)", "translateX(250%)"}},
  };
  for (const auto& c : cases) {
    const std::string_view page = pages::text(c.page);
    // Every page must start with exactly this lowercase doctype.
    EXPECT_TRUE(page.starts_with("<!doctype html>")) << page_name(c.page);
    for (const auto& needle : c.needles) {
      EXPECT_NE(page.find(needle), std::string_view::npos) << page_name(c.page) << " lacks: " << needle;
    }
    // No page may pull anything from outside the binary.
    for (const char* external : {"src=", "href=", "@import", "url("}) {
      EXPECT_EQ(page.find(external), std::string_view::npos) << page_name(c.page) << " loads: " << external;
    }
  }
  // The move page never changes, so it has no script at all.
  EXPECT_EQ(pages::text(Page::Flytter).find("<script"), std::string_view::npos);
}

TEST(Bridge, TemplateHoldsEachPlaceholderAsOftenAsTheFillExpects) {
  const std::string_view t = pages::bridge_template();
  // The expected counts: environment and version appear both in their fields and in the injected
  // log line; SHA and platform appear only in their fields.
  EXPECT_EQ(count_of(t, "__VEXO_ENV__"), 2u);
  EXPECT_EQ(count_of(t, "__VEXO_VERSION__"), 2u);
  EXPECT_EQ(count_of(t, "__VEXO_SHA__"), 1u);
  EXPECT_EQ(count_of(t, "__VEXO_PLATFORM__"), 1u);
}

TEST(Bridge, FillReplacesEveryOccurrence) {
  const std::string out = pages::fill_bridge("staging", "1.0.30", "ed86992", "macos");
  // No placeholder prefix may remain after filling.
  EXPECT_EQ(out.find("__VEXO_"), std::string::npos);
  EXPECT_EQ(count_of(out, "vexoEnv: \"staging\""), 1u);
  EXPECT_EQ(count_of(out, "vexoVersion: \"1.0.30\""), 1u);
  EXPECT_EQ(count_of(out, "vexoSha: \"ed86992\""), 1u);
  EXPECT_EQ(count_of(out, "vexoPlatform: \"macos\""), 1u);
  EXPECT_EQ(count_of(out, "\"[bridge] injected env=staging v=1.0.30 on \""), 1u);
  // Nothing else changed: putting the placeholders back gives the template.
  std::string back = replace_all(out, "vexoEnv: \"staging\"", "vexoEnv: \"__VEXO_ENV__\"");
  back = replace_all(back, "env=staging v=1.0.30", "env=__VEXO_ENV__ v=__VEXO_VERSION__");
  back = replace_all(back, "vexoVersion: \"1.0.30\"", "vexoVersion: \"__VEXO_VERSION__\"");
  back = replace_all(back, "\"ed86992\"", "\"__VEXO_SHA__\"");
  back = replace_all(back, "\"macos\"", "\"__VEXO_PLATFORM__\"");
  EXPECT_EQ(back, pages::bridge_template());
}

TEST(Bridge, FillKeepsValuesInsideTheirStringLiterals) {
  // Values chosen to break out of a JS string: a quote, a backslash, a newline, a closing script
  // tag, and U+2028.
  const std::string out = pages::fill_bridge("pr\"od", "1\\0", "a\nb", "</script>\xe2\x80\xa8");
  EXPECT_NE(out.find("vexoEnv: \"pr\\\"od\""), std::string::npos);
  EXPECT_NE(out.find("vexoVersion: \"1\\\\0\""), std::string::npos);
  EXPECT_NE(out.find("vexoSha: \"a\\nb\""), std::string::npos);
  EXPECT_NE(out.find("vexoPlatform: \"\\u003c/script>\\u2028\""), std::string::npos);
}

TEST(Bridge, DefinesEveryMemberInOrder) {
  const std::vector<std::string> members = {
      "vexoEnv",          "vexoVersion",       "vexoSha",          "vexoPlatform",     "beginLockdown",
      "endLockdown",      "deliverOffline",    "openAuthPopup",    "openResourceWindow", "openVendorWindow",
      "closeVendorWindows", "appHasFocus",     "closeApp",         "attest",           "saveTextCopy",
      "saveFileCopy",     "log",               "sebStatus",        "launchSeb",        "fokusShortMinute",
      "fokusClockStart",  "fokusClockState",   "fokusClockExtend", "fokusClockStop",   "fokusClockMove",
      "fokusClockPanelStrip", "onLockDropped"};
  const std::string_view t = pages::bridge_template();
  // Searching starts at the object's opening, so a member name used earlier in the template does
  // not count.
  const auto object_start = t.find("window.ostrelinVexo = {");
  ASSERT_NE(object_start, std::string_view::npos);
  std::size_t pos = object_start;
  for (const auto& m : members) {
    // A member counts only at the start of a line with a four-space indent followed by a colon; a
    // mention inside another member does not match.
    const auto at = t.find("\n    " + m + ":", pos);
    ASSERT_NE(at, std::string_view::npos) << "missing or out of order: " << m;
    // The next search starts just past this match, which forces the listed order.
    pos = at + 1;
  }
}

}  // namespace
