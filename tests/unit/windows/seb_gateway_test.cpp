// The exam-browser door: the status it reports and every check a configuration
// URL passes before the door refuses anyway.
#include "windows/seb_gateway.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "config/deployment.h"

namespace {

using namespace windows::seb_gateway;

// Upper-cases ASCII letters only and leaves every other byte as it is, so a host written in
// capitals still differs from the configured host solely by letter case.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Off Windows the status is fixed; the JSON keeps the key order platform, installed, version,
// handler, and the log line prints a missing version as None.
TEST(SebStatus, AnswersTheClosedDoorWithItsKeysInOrder) {
  std::vector<std::string> lines;
  // Each line the call logs is appended to the vector, so the check below also proves that exactly
  // one line is written.
  const SebStatus s = seb_status([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(to_json(s).dump(), R"({"platform":"macos","installed":false,"version":null,"handler":false})");
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[SEB-d\u00f8r] status SebStatus { platform: \"macos\", installed: false, version: None, "
                       "handler: false }"});
  // A default status with only the version set exercises the present-version branch: a JSON
  // string, and Some("3.5") in the debug text.
  SebStatus with_version;
  with_version.version = "3.5";
  EXPECT_EQ(to_json(with_version)["version"], "3.5");
  EXPECT_NE(debug_text(with_version).find("version: Some(\"3.5\")"), std::string::npos);
}

// Every URL is refused in the end; the error text shows which check stopped it, and only a URL
// that passed them all gets the closed-door message.
TEST(LaunchSeb, ChecksTheUrlThenRefuses) {
  // Hosts come from the deployment config, so the table follows whatever hosts are configured.
  const std::string prod = config::kProdHost, staging = config::kStagingHost;
  const std::string closed = "Safe Exam Browser-d\u00f8ra finnes bare p\u00e5 Windows";
  const std::string no_query = "ingen sp\u00f8rrestreng eller fragment";
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sebs://" + prod + "/seb/.seb", closed},
      {"sebs://" + prod + "/seb/eksamen/norsk-2024.seb", closed},
      {"sebs://" + staging + "/seb/x.seb", closed},
      {"SEBS://" + prod + "/seb/x.seb", closed},
      {"sebs://u:p@" + prod + ":8443/seb/x.seb", closed},
      {"sebs://" + prod + "/seb/x\n.seb", closed},  // the parser drops the line break
      // The host keeps its case in this scheme; the check lower-cases it.
      {"sebs://" + upper(prod) + "/seb/x.seb", closed},
      {"https://" + prod + "/seb/x.seb", "bare sebs:// kan startes, ikke https://"},
      {"seb://" + prod + "/seb/x.seb", "bare sebs:// kan startes, ikke seb://"},
      {"sebs://www." + prod + "/seb/x.seb", "ukjent vert: www." + prod},
      {"sebs://evil.example/seb/x.seb", "ukjent vert: evil.example"},
      {"sebs://" + prod + "%2Fevil.example/seb/x.seb", "ukjent vert: " + prod + "%2fevil.example"},
      {"sebs:/seb/x.seb", "ukjent vert: "},
      {"sebs://" + prod, "ikke en konfigurasjonsfil: "},
      {"sebs://" + prod + "/seb/", "ikke en konfigurasjonsfil: /seb/"},
      {"sebs://" + prod + "/seb/x.seb.exe", "ikke en konfigurasjonsfil: /seb/x.seb.exe"},
      {"sebs://" + prod + "/seb/x.SEB", "ikke en konfigurasjonsfil: /seb/x.SEB"},
      {"sebs://" + prod + "/other/x.seb", "ikke en konfigurasjonsfil: /other/x.seb"},
      {"sebs://" + prod + "/seb/a..b.seb", "ikke en konfigurasjonsfil: /seb/a..b.seb"},
      {"sebs://" + prod + "/seb\\..\\x.seb", "ikke en konfigurasjonsfil: /seb\\..\\x.seb"},
      // Dot segments are resolved by the parser before the path is looked at.
      {"sebs://" + prod + "/seb/../x.seb", "ikke en konfigurasjonsfil: /x.seb"},
      {"sebs://" + prod + "/seb/%2e%2e/x.seb", "ikke en konfigurasjonsfil: /x.seb"},
      {"sebs://" + prod + "/seb/x.seb?", no_query},
      {"sebs://" + prod + "/seb/x.seb#", no_query},
      {"sebs://" + prod + "/seb/x.seb?a=1", no_query},
      {"not a url", "ugyldig URL: relative URL without a base"},
      {"sebs://a b/seb/x.seb", "ugyldig URL: invalid host character"},
      {"", "ugyldig URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    const auto st = launch_seb(c.url, [&](std::string_view l) { lines.emplace_back(l); });
    // ASSERT inside the loop ends the whole test at the first URL that is wrongly accepted.
    ASSERT_FALSE(st.ok()) << c.url;
    EXPECT_EQ(st.error(), c.error) << c.url;
    // Only a URL that passed the checks is logged, with the URL as given.
    if (c.error == closed)
      EXPECT_EQ(lines, std::vector<std::string>{"[SEB-d\u00f8r] refused off-Windows: " + common::escape_controls(c.url)})
          << c.url;
    else
      EXPECT_TRUE(lines.empty()) << c.url;
    // The check without the launch must agree with the launch: it passes exactly for the URLs
    // whose launch error is the closed-door message.
    EXPECT_EQ(launch_url_allowed(c.url).ok(), c.error == closed) << c.url;
  }
}

}  // namespace
