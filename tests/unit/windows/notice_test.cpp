// The blocked-link notice as the shell fills and queues it: the values sit inside
// their JSON string literals, and the script goes to the named window only.
#include "windows/notice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fake_app.h"
#include "pages/pages.h"

namespace {

// The value a filled script assigns to `var <name> = ...;`, read back as JSON.
std::string assigned(const std::string& script, const std::string& name) {
  // The value is read from just after "var name = " up to the next ";\n". JSON strings escape line
  // breaks, so a real ";\n" cannot appear inside the literal.
  const std::string start = "var " + name + " = ";
  const auto from = script.find(start);
  EXPECT_NE(from, std::string::npos) << name;
  const auto end = script.find(";\n", from);
  const auto literal = script.substr(from + start.size(), end - from - start.size());
  // With a null callback and exceptions turned off, malformed text gives a discarded value instead
  // of throwing; the is_string check below then fails the test and an empty string is returned.
  const auto value = nlohmann::json::parse(literal, nullptr, false);
  EXPECT_TRUE(value.is_string()) << literal;
  return value.is_string() ? value.get<std::string>() : std::string();
}

TEST(BlockedLinkNotice, FillsHostAndTextsAsJsonStrings) {
  struct Case {
    const char* url;
    const char* host;
    std::string embed, link;
  };
  // The host comes from the parsed URL. It is lower-cased, with user info and port dropped, a
  // non-ASCII name turned into its xn-- form and IPv6 kept in brackets. The custom-scheme host
  // "Elev" keeps its case. Placeholder names inside the texts stay literal, which shows the
  // filling does not run a second time over values already put in.
  const std::vector<Case> cases = {
      {"https://evil.example/x", "evil.example", "Dette innholdet", "Denne lenken \u2014 \u00e5pen"},
      {"HTTPS://u:p@EVIL.example:8443/", "evil.example", "\"quoted\" 'single' \\back", "</script><b>"},
      {"https://b\u00fccher.example/", "xn--bcher-kva.example", "line\nbreak\ttab\x01", "\u2028\u2029"},
      {"http://[::1]:9/", "[::1]", "__OSTRELIN_LINK_TEXT__", "__OSTRELIN_EMBED_TEXT__ __OSTRELIN_HOST__"},
      {"lumeravik://Elev/x", "Elev", "", ""},
  };
  for (const auto& c : cases) {
    const auto script = windows::blocked_link_notice_script(c.url, c.embed, c.link);
    ASSERT_TRUE(script.has_value()) << c.url;
    EXPECT_EQ(assigned(*script, "host"), c.host) << c.url;
    EXPECT_EQ(assigned(*script, "embedText"), c.embed) << c.url;
    EXPECT_EQ(assigned(*script, "linkText"), c.link) << c.url;
    // Nothing that could end a script element or a line in older engines is left raw.
    const std::string tail = script->substr(script->find("var host"));
    EXPECT_EQ(tail.find("</script"), std::string::npos) << c.url;
    EXPECT_EQ(tail.find("\u2028"), std::string::npos) << c.url;
  }
}

TEST(BlockedLinkNotice, InvalidUtf8BecomesReplacementCharacters) {
  // Each invalid byte, including the cut-off lead byte 0xC3 at the end, becomes one U+FFFD in the
  // decoded value.
  const auto script = windows::blocked_link_notice_script("https://evil.example/", "a\xff" "b", "c\xc3");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(assigned(*script, "embedText"), "a\ufffd" "b");
  EXPECT_EQ(assigned(*script, "linkText"), "c\ufffd");
}

TEST(BlockedLinkNotice, NothingWithoutAHost) {
  // Every one of these gives no script: URLs with no host, the shell scheme with an empty host,
  // text that does not parse, and the empty string.
  for (const char* url : {"about:blank", "about:srcdoc", "data:text/html,x", "javascript:alert(1)", "file:///etc",
                          "ostrelin:///klokke", "mailto:a@b.example", "https://exa mple/", ""}) {
    EXPECT_FALSE(windows::blocked_link_notice_script(url, "e", "l").has_value()) << url;
  }
}

TEST(BlockedLinkNotice, TemplateLeavesNoPlaceOpen) {
  // Filling must replace every "__OSTRELIN_" placeholder, while the loop below checks that the raw
  // template really contains all three.
  const std::string out = pages::fill_blocked_link_notice("h", "e", "l");
  EXPECT_EQ(out.find("__OSTRELIN_"), std::string::npos);
  for (const char* place : {"__OSTRELIN_HOST__", "__OSTRELIN_EMBED_TEXT__", "__OSTRELIN_LINK_TEXT__"})
    EXPECT_NE(pages::blocked_link_notice_template().find(place), std::string_view::npos) << place;
}

TEST(VarsleBlokkertLenke, EvaluatesInTheNamedWindowOnly) {
  shell_test::FakeApp app;
  app.add_window("Ressurs");
  app.add_window("main");
  // The FakeApp records each script evaluated in a window. The named window must receive exactly
  // the script that blocked_link_notice_script builds.
  windows::varsle_blokkert_lenke_med_tekst(app, "Ressurs", "https://evil.example/a", "e", "l");
  ASSERT_EQ(app.window("Ressurs").scripts.size(), 1u);
  EXPECT_EQ(app.window("Ressurs").scripts[0], *windows::blocked_link_notice_script("https://evil.example/a", "e", "l"));
  EXPECT_TRUE(app.window("main").scripts.empty());

  // No window of that label, or no host: nothing, silently.
  windows::varsle_blokkert_lenke_med_tekst(app, "Ordnett", "https://evil.example/a", "e", "l");
  windows::varsle_blokkert_lenke_med_tekst(app, "main", "about:blank", "e", "l");
  EXPECT_FALSE(app.has_window("Ordnett"));
  EXPECT_TRUE(app.window("main").scripts.empty());
  EXPECT_EQ(app.window("Ressurs").scripts.size(), 1u);
}

TEST(NavigationContext, RefusalsPutTheirNoticeIntoTheWindow) {
  shell_test::FakeApp app;
  for (const char* label : {"main", "Ressurs", "Ordnett"}) app.add_window(label);
  bool fokus = false;
  // navigation_context connects the notice callback to the app's windows and asks the lambda about
  // a focus session on each call; the log is silenced here.
  auto ctx = windows::navigation_context(app, [&] { return fokus; });
  ctx.log = [](std::string_view) {};
  const auto url = [](const char* text) { return *common::parse_url(text); };

  EXPECT_FALSE(windows::filter_resource_navigation(url("https://evil.example/a"), ctx));
  EXPECT_FALSE(windows::filter_vendor_navigation(url("https://evil.example/b"), "Ordnett", ctx));
  EXPECT_FALSE(windows::filter_main_navigation(url("https://evil.example/c"), "elev.ostrelin.example", ctx));
  // Refusal c in main happened before the session started, so main's only script is from d.
  EXPECT_TRUE(app.window("main").scripts.empty()) << "no notice in the main window without a focus session";
  fokus = true;
  EXPECT_FALSE(windows::filter_main_navigation(url("https://evil.example/d"), "elev.ostrelin.example", ctx));

  // The resource window and main get kFokusNotice, while the vendor window Ordnett gets
  // kDictionaryNotice; each window holds exactly one script.
  const auto fokus_texts = windows::kFokusNotice, dictionary_texts = windows::kDictionaryNotice;
  EXPECT_EQ(app.window("Ressurs").scripts,
            std::vector<std::string>{*windows::blocked_link_notice_script("https://evil.example/a", fokus_texts.embed,
                                                                          fokus_texts.link)});
  EXPECT_EQ(app.window("Ordnett").scripts,
            std::vector<std::string>{*windows::blocked_link_notice_script(
                "https://evil.example/b", dictionary_texts.embed, dictionary_texts.link)});
  EXPECT_EQ(app.window("main").scripts,
            std::vector<std::string>{*windows::blocked_link_notice_script("https://evil.example/d", fokus_texts.embed,
                                                                          fokus_texts.link)});
}

}  // namespace
