// The windows' host rules and navigation filters: which URLs each window lets
// through, the exact log lines of a refusal, and where the blocked-link notice shows.
#include "windows/navigation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/deployment.h"
#include "windows/resource_host.h"

namespace {

namespace hosts = config::hosts;
using windows::NavigationContext;
using windows::NoticeTexts;

// Upper-cases only ASCII a-z and leaves every other byte alone, so mixed-case hosts can be built
// from the lower-case constants without any locale effect.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string https(const std::string& host, const std::string& path = "/") { return "https://" + host + path; }

// What a filter did besides answering: its log lines and the notices it asked for.
struct Recorder {
  // texts is stored as a pointer so the checks can tell which constant (kFokusNotice or
  // kDictionaryNotice) was passed, not just whether the text is equal.
  struct Notice {
    std::string label, url;
    const NoticeTexts* texts;
  };
  // Each log line the filter wrote, in order; the checks compare the whole vector, so extra lines
  // fail.
  std::vector<std::string> lines;
  std::vector<Notice> notices;
  // What fokus_running reports to the filter; set it before calling the filter, since the lambda
  // reads it at call time.
  bool fokus = false;

  // All three callbacks capture this, so the Recorder must outlive the returned context and must
  // not be copied or moved while a filter is using it.
  NavigationContext context() {
    NavigationContext ctx;
    ctx.log = [this](std::string_view line) { lines.emplace_back(line); };
    ctx.notice = [this](const std::string& label, const std::string& url, const NoticeTexts& texts) {
      notices.push_back({label, url, &texts});
    };
    ctx.fokus_running = [this] { return fokus; };
    return ctx;
  }
};

// A host matches when it equals the entry or ends with "." plus the entry. "xordnett.example" ends
// with the entry, but the character before it is 'x', not '.'. The comparison is case-sensitive
// and a trailing dot does not match.
TEST(HostMatches, EqualOrADotSuffix) {
  struct Case {
    const char* host;
    const char* entry;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"ordnett.example", "ordnett.example", true},
                                         {"www.ordnett.example", "ordnett.example", true},
                                         {"a.b.c.ordnett.example", "ordnett.example", true},
                                         {"xordnett.example", "ordnett.example", false},
                                         {"evil-ordnett.example", "ordnett.example", false},
                                         {"ordnett.example.evil.example", "ordnett.example", false},
                                         {"ordnett.example.", "ordnett.example", false},
                                         {"example", "ordnett.example", false},
                                         {"", "ordnett.example", false},
                                         {"ORDNETT.example", "ordnett.example", false}}) {
    EXPECT_EQ(windows::host_matches(c.host, c.entry), c.match) << c.host << " / " << c.entry;
  }
}

// Unlike host_matches, this check ignores case ("GOOGLE.NO" passes). "google.google.no" is refused
// even though its last two labels fit the country pattern.
TEST(GoogleAuthHost, ListOrCountryDomain) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {hosts::kGoogle, true},
      {std::string("mail.") + hosts::kGoogle, true},
      {hosts::kYoutube, true},
      {std::string("lh3.") + hosts::kGoogleImageProxy, true},
      {std::string("fonts.") + hosts::kGoogleStatic, true},
      // "google" second to last, then a two- or three-letter country label.
      {"google.no", true},
      {"accounts.google.no", true},
      {"a.b.google.de", true},
      {"google.com", true},
      {"GOOGLE.NO", true},
      // Two-part country suffixes, trailing dots and other label shapes are not.
      {"google.co.uk", false},
      {"accounts.google.co.uk", false},
      {"google.no.", false},
      {"google.google.no", false},
      {"google.evil.google.no", false},
      {"evilgoogle.no", false},
      {"google-x.no", false},
      {"google.n0", false},
      {"google.n", false},
      {"google.nors", false},
      {"google", false},
      {" google.no", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::is_google_auth_host(c.host), c.allowed) << "'" << c.host << "'";
}

// Leading and trailing spaces, tabs and newlines are trimmed and case is ignored before the list
// lookup; subdomains such as "EU." match. Whitespace alone trims to nothing and is refused, and
// kMicrosoftOnline is not on this list.
TEST(MicrosoftSigninHost, TrimmedAndLowerCased) {
  const std::string signin = hosts::kMicrosoftSignin;
  struct Case {
    std::string host;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{signin, true},
                                         {" \t" + signin + "\n", true},
                                         {"EU." + upper(signin), true},
                                         {std::string(hosts::kMicrosoftMySignins), true},
                                         {std::string(hosts::kAzureAdAccount), true},
                                         {signin + ".evil.example", false},
                                         {std::string(hosts::kMicrosoftOnline), false},
                                         {"", false},
                                         {"   ", false}}) {
    EXPECT_EQ(windows::microsoft_signin::is_microsoft_signin_host(c.host), c.allowed) << "'" << c.host << "'";
  }
}

// The same trimming and case folding as the sign-in check. The Microsoft sign-in hosts count as
// resource hosts, while hosts that belong to other windows (Ordnett, YouTube) do not.
TEST(ResourceHost, ListOrMicrosoftSignin) {
  struct Case {
    std::string host;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{hosts::kMakerResources, true},
                                         {std::string("  ") + hosts::kMakerResources + " ", true},
                                         {std::string("www.") + hosts::kVideo, true},
                                         {upper(hosts::kCharts), true},
                                         {std::string(hosts::kMicrosoftSignin), true},
                                         {std::string(hosts::kMicrosoftAuthStatic2), true},
                                         {std::string(hosts::kOrdnett), false},
                                         {std::string(hosts::kYoutube), false},
                                         {"evil.example", false},
                                         {"", false},
                                         {" \n", false}}) {
    EXPECT_EQ(fokus::resource_host::is_allowed_resource_host(c.host), c.allowed) << "'" << c.host << "'";
  }
}

// about:blank and about:srcdoc pass for any label, even an unknown one, but only as exact text: a
// fragment or query refuses them. Every other URL must be https, with the scheme matched in any
// case, and its host must be on that label's own list. IPv6 literals and data: are refused.
TEST(VendorWindow, MayNavigate) {
  struct Case {
    const char* label;
    std::string url;
    bool allowed;
  };
  const std::string ordnett = hosts::kOrdnett, clarify = hosts::kClarify, signin = hosts::kMicrosoftSignin;
  const std::vector<Case> cases = {
      {"Ordnett", "about:blank", true},
      {"Clarify", "about:srcdoc", true},
      {"Ordnett", "about:blank#top", false},
      {"Ordnett", "about:blank?x", false},
      {"Ordnett", "about:config", false},
      {"Ordnett", https(ordnett), true},
      {"Ordnett", https("www." + ordnett, "/sok?q=hus"), true},
      {"Ordnett", "HTTPS://" + upper(ordnett) + "/", true},
      {"Ordnett", https(std::string(hosts::kOrdnettPublisherLogin)), true},
      {"Ordnett", "http://" + ordnett + "/", false},
      {"Ordnett", "wss://" + ordnett + "/", false},
      {"Ordnett", https(ordnett + ".evil.example"), false},
      {"Ordnett", https("x" + ordnett), false},
      {"Ordnett", https(clarify), false},
      {"Clarify", https(clarify), true},
      {"Clarify", https(ordnett), false},
      {"Clarify", https(std::string(hosts::kSchoolLogin)), true},
      {"Clarify", https(std::string(hosts::kSchoolLoginApi)), false},
      // The Microsoft sign-in hosts go with the Microsoft login domain: only Ordnett has it.
      {"Ordnett", https(signin), true},
      {"Clarify", https(signin), false},
      {"Ordnett", https(std::string(hosts::kMicrosoftOnline)), true},
      {"Clarify", https(std::string(hosts::kMicrosoftOnline)), false},
      // Labels are exact; an unknown window has an empty list.
      {"ordnett", https(ordnett), false},
      {"Ressurs", https(ordnett), false},
      {"ordnett", "about:blank", true},
      {"Ordnett", "https://[::1]/", false},
      {"Ordnett", "data:text/html,x", false},
  };
  for (const auto& c : cases) {
    const auto url = common::parse_url(c.url);
    // may_navigate takes a parsed URL, so every row here must parse; a row that does not parse
    // stops the test instead of being judged.
    ASSERT_TRUE(url.ok()) << c.url;
    EXPECT_EQ(windows::vendor_window::may_navigate(c.label, *url), c.allowed) << c.label << " " << c.url;
  }
}

// notice_label left null means the case expects no notice at all; notice_texts is compared by
// address.
struct FilterCase {
  std::string url;
  bool allowed;
  std::vector<std::string> lines;  // exactly these log lines
  const char* notice_label = nullptr;
  const NoticeTexts* notice_texts = nullptr;
};

// The notice's URL is compared with the case's URL text, so each case must be written in its
// parsed form for the exact comparisons to hold.
void check(const FilterCase& c, Recorder& r, bool answer) {
  EXPECT_EQ(answer, c.allowed) << c.url;
  EXPECT_EQ(r.lines, c.lines) << c.url;
  if (c.notice_label) {
    ASSERT_EQ(r.notices.size(), 1u) << c.url;
    EXPECT_EQ(r.notices[0].label, c.notice_label) << c.url;
    EXPECT_EQ(r.notices[0].url, c.url) << c.url;
    EXPECT_EQ(r.notices[0].texts, c.notice_texts) << c.url;
  } else {
    EXPECT_TRUE(r.notices.empty()) << c.url;
  }
}

const std::string kStudentHost = "elev.ostrelin.example";

// A refusal always logs one BLOCKED line with the URL. A notice, in "main" with kFokusNotice, is
// expected only when a focus session is running.
std::vector<FilterCase> main_cases(bool fokus) {
  const auto blocked = [&](const std::string& url) {
    return FilterCase{url, false, {"[main nav] BLOCKED: " + url}, fokus ? "main" : nullptr,
                      fokus ? &windows::kFokusNotice : nullptr};
  };
  // Subdomains of the student host pass, and so do wss to it and the shell's own scheme.
  // about:blank and data: pass without any host.
  return {
      {"ostrelin://offline", true, {}},
      {"ostrelin://klokke/x?y", true, {}},
      {"about:blank", true, {}},
      {"data:text/html,<p>x</p>", true, {}},
      {https(kStudentHost, "/elev"), true, {}},
      {https("fokus." + kStudentHost, "/"), true, {}},
      {"wss://" + kStudentHost + "/socket", true, {}},
      {https("proj." + std::string(hosts::kFirebaseAuth), "/__/auth/handler"), true, {}},
      {https(std::string(hosts::kGoogleStatic)), true, {}},
      {https(std::string(hosts::kNationalDictionary)), true, {}},
      {https(std::string(hosts::kNationalLearning)), true, {}},
      {https("accounts.google.no"), true, {}},
      {https(std::string(hosts::kYoutube), "/embed/x"), true, {}},
      // Look-alikes and tricks: all refused, the log carrying the URL as parsed.
      blocked(https("x" + kStudentHost)),
      blocked(https(kStudentHost + ".evil.example", "/elev")),
      blocked(https("evil.example", "/?next=" + kStudentHost)),
      blocked("https://" + kStudentHost + "@evil.example/"),
      blocked("https://evil.example/@" + kStudentHost + "/"),
      blocked("javascript:alert(1)"),
      blocked("blob:https://" + kStudentHost + "/uuid"),
      blocked("file:///etc/passwd"),
      // Local servers are not the shell's own pages.
      blocked("http://localhost:8080/"),
      blocked("http://ostrelin.localhost/klokke"),
      blocked("http://127.0.0.1/"),
      blocked(https(std::string(hosts::kSchoolLogin))),
      blocked(https("google.co.uk")),
  };
}

TEST(FilterMainNavigation, AllowsTheStudentHostAndTheExtraHostsOnly) {
  // Every case runs both with and without a focus session. Each run gets a fresh Recorder, so
  // lines and notices from one case never carry into the next.
  for (const bool fokus : {false, true}) {
    for (const auto& c : main_cases(fokus)) {
      Recorder r;
      r.fokus = fokus;
      // The case URLs are dereferenced straight from parse_url, so every main case must be one
      // that parses.
      check(c, r, windows::filter_main_navigation(*common::parse_url(c.url), kStudentHost, r.context()));
    }
  }
}

TEST(FilterMainNavigation, WorksOnTheUrlTextToo) {
  Recorder r;
  // Parsed before deciding: the backslash ends the authority.
  EXPECT_FALSE(windows::filter_main_navigation("https://evil.example\\@" + kStudentHost, kStudentHost, r.context()));
  // The URL text is parsed first and the parsed form is logged: the backslash became '/', so the
  // host is evil.example and the student host lands in the path.
  EXPECT_EQ(r.lines, std::vector<std::string>{"[main nav] BLOCKED: https://evil.example/@" + kStudentHost});
  // The percent-encoded "%65" decodes to 'e' and the host is lower-cased during parsing, so this
  // text reaches the student host and passes.
  EXPECT_TRUE(windows::filter_main_navigation("HTTPS://%65LEV.ostrelin.EXAMPLE/elev", kStudentHost, r.context()));
  // Text that does not parse is refused with its own text and never gets a notice.
  r.lines.clear();
  // The focus session is turned on so the check below shows that unparsable text gets no notice
  // even while a session runs.
  r.fokus = true;
  EXPECT_FALSE(windows::filter_main_navigation(std::string_view("https://exa mple/"), kStudentHost, r.context()));
  EXPECT_EQ(r.lines, std::vector<std::string>{"[main nav] BLOCKED: https://exa mple/"});
  EXPECT_TRUE(r.notices.empty());
  // Such text stays on its own log line.
  r.lines.clear();
  EXPECT_FALSE(windows::filter_vendor_navigation(std::string_view("https://a b/\n[popup nav] Ordnett allowed: x"),
                                                 "Ordnett", r.context()));
  // The newline in the refused text is logged as the two characters backslash and n, so the forged
  // "allowed" text stays inside the BLOCKED line.
  EXPECT_EQ(r.lines,
            std::vector<std::string>{"[popup nav] Ordnett BLOCKED: https://a b/\\n[popup nav] Ordnett allowed: x"});
}

// An empty student host must not match the empty host of javascript: or file: URLs. The shell's
// own scheme passes without any host.
TEST(FilterMainNavigation, AnEmptyStudentHostAdmitsNothingWithoutAHost) {
  Recorder r;
  EXPECT_FALSE(windows::filter_main_navigation(*common::parse_url("javascript:alert(1)"), "", r.context()));
  EXPECT_FALSE(windows::filter_main_navigation(*common::parse_url("file:///etc/passwd"), "", r.context()));
  EXPECT_TRUE(windows::filter_main_navigation(*common::parse_url("ostrelin://offline"), "", r.context()));
}

// Only log is set. The filter must still refuse and log with the notice and fokus_running
// callbacks left empty, which it treats as no session and no notice.
TEST(FilterMainNavigation, UnsetCallbacksMeanNoFocusSessionAndNoNotice) {
  NavigationContext ctx;
  std::vector<std::string> lines;
  ctx.log = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_FALSE(windows::filter_main_navigation(*common::parse_url("https://evil.example/"), kStudentHost, ctx));
  EXPECT_EQ(lines, std::vector<std::string>{"[main nav] BLOCKED: https://evil.example/"});
}

// The auth popup logs its refusals but never asks for a notice. Its allowed list covers the
// staging and production hosts, the sign-in providers, and the school login in any case.
TEST(FilterAuthPopupNavigation, SignInHostsPassAndRefusalsAreSilent) {
  const auto blocked = [](const std::string& url) {
    return FilterCase{url, false, {"[popup nav] VexoAuth BLOCKED: " + url}};
  };
  const std::vector<FilterCase> cases = {
      {"about:blank", true, {}},
      {"data:text/html,x", true, {}},
      {https("elev." + std::string(config::kStagingHost), "/auth"), true, {}},
      {https(std::string(config::kProdHost)), true, {}},
      {https("login." + std::string(hosts::kIdLogin2)), true, {}},
      {https(std::string(hosts::kPaymentLogin)), true, {}},
      {https("proj." + std::string(hosts::kFirebaseAuth)), true, {}},
      {https(std::string(hosts::kMicrosoftAuthStatic1)), true, {}},
      {https("google.no"), true, {}},
      {https("accounts.google.se", "/signin"), true, {}},
      {https(std::string(hosts::kYoutube)), true, {}},
      {https(std::string(hosts::kMicrosoftMySignins)), true, {}},
      {"HTTPS://" + upper(hosts::kSchoolLogin) + "/", true, {}},
      blocked(https("google.co.uk")),
      blocked(https("google.no.", "/")),
      blocked(https("google.evil.google.no")),
      blocked(https(std::string(hosts::kOrdnett))),
      blocked("javascript:alert(1)"),
      blocked("http://localhost/"),
  };
  for (const auto& c : cases) {
    Recorder r;
    r.fokus = true;  // even during a focus session the popup shows no notice
    check(c, r, windows::filter_auth_popup_navigation(*common::parse_url(c.url), r.context()));
  }
}

// This filter also logs the URLs it allows, but not about:blank or data:. Every refusal asks for a
// notice in "Ressurs" with kFokusNotice, whether or not a focus session runs. The charts host is
// allowed over plain http.
TEST(FilterResourceNavigation, LogsBothWaysAndAlwaysShowsTheNotice) {
  const auto allowed = [](const std::string& url) {
    return FilterCase{url, true, {"[popup nav] Ressurs allowed: " + url}};
  };
  const auto blocked = [](const std::string& url) {
    return FilterCase{url, false, {"[popup nav] Ressurs BLOCKED: " + url}, "Ressurs", &windows::kFokusNotice};
  };
  const std::vector<FilterCase> cases = {
      {"about:blank", true, {}},
      {"data:image/png;base64,AA==", true, {}},
      allowed(https(std::string(hosts::kMakerResources), "/oppgave/1")),
      allowed(https("www." + std::string(hosts::kEducationalFilm))),
      allowed(https(std::string(hosts::kMicrosoftSignin), "/oauth")),
      allowed("http://" + std::string(hosts::kCharts) + "/"),
      blocked(https("evil.example")),
      blocked(https(std::string(hosts::kOrdnett))),
      blocked(https("google.no")),
      blocked("javascript:void(0)"),
  };
  for (const bool fokus : {false, true}) {
    for (const auto& c : cases) {
      Recorder r;
      r.fokus = fokus;
      check(c, r, windows::filter_resource_navigation(*common::parse_url(c.url), r.context()));
    }
  }
}

// An allowed line names only the lower-cased host, which is empty for about:blank. A refusal logs
// the full URL and puts kDictionaryNotice into the refusing window itself.
TEST(FilterVendorNavigation, AllowedLineCarriesTheHostBlockedLineTheUrl) {
  const std::string ordnett = hosts::kOrdnett;
  const std::vector<std::pair<const char*, FilterCase>> cases = {
      {"Ordnett", {"about:blank", true, {"[popup nav] Ordnett allowed: "}}},
      {"Ordnett",
       {"https://WWW." + upper(ordnett) + "/sok?q=hus",
        true,
        {"[popup nav] Ordnett allowed: www." + ordnett}}},
      {"Ordnett",
       {"http://" + ordnett + "/",
        false,
        {"[popup nav] Ordnett BLOCKED: http://" + ordnett + "/"},
        "Ordnett",
        &windows::kDictionaryNotice}},
      {"Clarify",
       {https(std::string(hosts::kMicrosoftSignin)),
        false,
        {"[popup nav] Clarify BLOCKED: " + https(std::string(hosts::kMicrosoftSignin))},
        "Clarify",
        &windows::kDictionaryNotice}},
      {"Clarify",
       {https(std::string(hosts::kClarify), "/en"), true, {"[popup nav] Clarify allowed: " + std::string(hosts::kClarify)}}},
  };
  for (const auto& [label, c] : cases) {
    Recorder r;
    const auto url = common::parse_url(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    check(c, r, windows::filter_vendor_navigation(*url, label, r.context()));
  }
}

TEST(NoticeTexts, AreTheNorwegianPairs) {
  EXPECT_EQ(windows::kFokusNotice.embed,
            "Dette innholdet kan ikke vises i tindrasea. Resten av siden virker som vanlig.");
  EXPECT_EQ(windows::kFokusNotice.link,
            "Denne lenken er utenfor tindrasea. Ressursen er \u00e5pen \u2014 resten av nettet er ikke.");
  EXPECT_EQ(windows::kDictionaryNotice.embed,
            "Dette innholdet kan ikke vises i dette vinduet. Resten av siden virker som vanlig.");
  EXPECT_EQ(windows::kDictionaryNotice.link,
            "Denne lenken er utenfor det pr\u00f8ven \u00e5pner. Ordboken er \u00e5pen \u2014 resten av nettet er "
            "ikke.");
}

}  // namespace
