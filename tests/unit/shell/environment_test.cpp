// Pure decisions of start-up: the environment override, URL hosts and origins,
// and accelerator parsing.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/accelerator.h"
#include "shell/environment.h"
#include "shell/setup.h"
#include "fake_app.h"

namespace {

using shell_test::FakeApp;

// One file case: `file` is written into the config folder as vexo-env.json when present, `read` is
// what read_env_override must return for it, and `label` is the environment choose_environment
// must then pick.
struct OverrideCase {
  const char* name;
  std::optional<std::string> file;  // none: no file at all
  std::optional<std::string> read;  // what read_env_override answers
  const char* label;                // the environment chosen from it
};
// gtest prints a failing parameter through this, so a case shows up by its name rather than as raw
// bytes such as the non-UTF-8 text.
void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class EnvOverrideTest : public ::testing::TestWithParam<OverrideCase> {};

// Each case gets its own FakeApp, whose fresh temporary root holds no override file until one is
// written, so "missing_file" needs no cleanup from earlier cases.
TEST_P(EnvOverrideTest, ReadsTheOverrideAndChoosesTheEnvironment) {
  const auto& c = GetParam();
  FakeApp app;
  // The stream is binary so the file holds exactly the case's bytes, including "\r\n" and
  // "\xff\xfe", with no newline translation.
  if (c.file) {
    std::ofstream out(*app.paths().app_config / "vexo-env.json", std::ios::binary);
    out << *c.file;
  }
  const auto read = shell::read_env_override(app.paths());
  EXPECT_EQ(read, c.read);

  // The last field is the host that choose_environment looks for in the chosen URL; the
  // ChooseEnvironment test below varies it.
  const shell::Origins o{"https://elev.ostrelin.example", "https://elev.staging.ostrelin.example",
                         "staging.ostrelin.example"};
  const auto env = shell::choose_environment(read, o);
  EXPECT_EQ(env.label, c.label);
  // base_url is checked against the label: the staging URL goes with "staging" and the prod URL
  // goes with every other label.
  EXPECT_EQ(env.base_url, std::string(c.label) == "staging" ? o.staging : o.prod);
}

// The cases pin two steps. Reading returns env's string exactly as written, with case and inner
// spaces kept, but returns nothing for a non-string env, invalid or non-UTF-8 JSON, trailing text
// or a second value. Choosing then accepts only the exact word "staging", so "Staging" and "
// staging" are read but still give "prod". Whitespace after the JSON value is allowed.
INSTANTIATE_TEST_SUITE_P(
    Files, EnvOverrideTest,
    ::testing::Values(
        OverrideCase{"staging", R"({"env":"staging"})", "staging", "staging"},
        OverrideCase{"other_keys_ignored", R"({"x":[1,2],"env":"staging","y":null})", "staging", "staging"},
        OverrideCase{"trailing_white_space", "{\"env\":\"staging\"}\n \t\r\n", "staging", "staging"},
        OverrideCase{"capital_s", R"({"env":"Staging"})", "Staging", "prod"},
        OverrideCase{"leading_space", R"({"env":" staging"})", " staging", "prod"},
        OverrideCase{"trailing_space", R"({"env":"staging "})", "staging ", "prod"},
        OverrideCase{"prod", R"({"env":"prod"})", "prod", "prod"},
        OverrideCase{"empty_string", R"({"env":""})", "", "prod"},
        OverrideCase{"number", R"({"env":1})", std::nullopt, "prod"},
        OverrideCase{"null", R"({"env":null})", std::nullopt, "prod"},
        OverrideCase{"nested", R"({"env":{"env":"staging"}})", std::nullopt, "prod"},
        OverrideCase{"array", R"(["staging"])", std::nullopt, "prod"},
        OverrideCase{"bare_string", R"("staging")", std::nullopt, "prod"},
        OverrideCase{"no_env_key", R"({"environment":"staging"})", std::nullopt, "prod"},
        OverrideCase{"not_json", "env=staging", std::nullopt, "prod"},
        OverrideCase{"empty_file", "", std::nullopt, "prod"},
        OverrideCase{"trailing_text", R"({"env":"staging"} x)", std::nullopt, "prod"},
        OverrideCase{"two_values", R"({"env":"staging"}{"env":"prod"})", std::nullopt, "prod"},
        OverrideCase{"not_utf8", std::string("{\"env\":\"staging\",\"note\":\"\xff\xfe\"}"), std::nullopt, "prod"},
        OverrideCase{"missing_file", std::nullopt, std::nullopt, "prod"}),
    [](const auto& info) { return std::string(info.param.name); });

// A default Paths has no app_config, and reading then returns nothing rather than failing.
TEST(EnvOverride, NoConfigFolderMeansNoOverride) {
  platform::Paths paths;  // no app_config
  EXPECT_EQ(shell::read_env_override(paths), std::nullopt);
}

// A directory at the file's path also counts as no override, not as an error.
TEST(EnvOverride, AFolderInPlaceOfTheFileMeansNoOverride) {
  FakeApp app;
  std::filesystem::create_directories(*app.paths().app_config / "vexo-env.json");
  EXPECT_EQ(shell::read_env_override(app.paths()), std::nullopt);
}

// Traced: with `same`, "staging" picks a.example, which does not contain b.example, so the label
// is "prod". With `no_host`, the empty host gives "prod" even though base_url is the staging URL
// b.example. "STAGING" is not the exact word, so it stays on prod.
TEST(ChooseEnvironment, LabelFollowsTheStagingHostInTheChosenOrigin) {
  // The label comes from the chosen URL, not from the override word.
  const shell::Origins same{"https://a.example", "https://a.example", "b.example"};
  EXPECT_EQ(shell::choose_environment(std::string("staging"), same).label, "prod");
  const shell::Origins no_host{"https://a.example", "https://b.example", ""};
  EXPECT_EQ(shell::choose_environment(std::string("staging"), no_host).label, "prod");
  EXPECT_EQ(shell::choose_environment(std::string("staging"), no_host).base_url, "https://b.example");
  const shell::Origins real{"https://elev.ostrelin.example", "https://elev.staging.ostrelin.example",
                            "staging.ostrelin.example"};
  EXPECT_EQ(shell::choose_environment(std::nullopt, real).base_url, "https://elev.ostrelin.example");
  EXPECT_EQ(shell::choose_environment(std::string("STAGING"), real).label, "prod");
}

// The expected host and origin of one URL; an empty string means the function finds none.
struct UrlCase {
  const char* url;
  const char* host;
  const char* origin;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << "'" << c.url << "'"; }

class UrlTest : public ::testing::TestWithParam<UrlCase> {};

// Both functions run on every URL, so a case pins that host and origin agree, for example on a
// lowercased, percent-decoded host.
TEST_P(UrlTest, HostAndOrigin) {
  const auto& c = GetParam();
  EXPECT_EQ(shell::url_host(c.url), c.host) << c.url;
  EXPECT_EQ(shell::url_origin(c.url), c.origin) << c.url;
}

// Text before '@' is user information, not the host, and the host is taken from what follows it. A
// non-default port stays in the origin but not in the host. A trailing dot is kept, and IPv6 keeps
// its brackets. Schemes without an origin, URLs without a scheme and hosts with a space all give
// "" for the origin.
INSTANTIATE_TEST_SUITE_P(
    Urls, UrlTest,
    ::testing::Values(UrlCase{"https://elev.ostrelin.example/elev", "elev.ostrelin.example",
                              "https://elev.ostrelin.example"},
                      UrlCase{"https://elev.ostrelin.example", "elev.ostrelin.example", "https://elev.ostrelin.example"},
                      UrlCase{"HTTPS://ELEV.Ostrelin.Example:8443/Fokus?x=1#y", "elev.ostrelin.example",
                              "https://elev.ostrelin.example:8443"},
                      UrlCase{"https://elev.ostrelin.example?kode=ABC", "elev.ostrelin.example",
                              "https://elev.ostrelin.example"},
                      UrlCase{"https://elev.ostrelin.example#top", "elev.ostrelin.example",
                              "https://elev.ostrelin.example"},
                      UrlCase{"https://pupil@evil.example/elev", "evil.example", "https://evil.example"},
                      UrlCase{"https://elev.ostrelin.example@evil.example/", "evil.example", "https://evil.example"},
                      UrlCase{"https://%65lev.ostrelin.example/", "elev.ostrelin.example", "https://elev.ostrelin.example"},
                      UrlCase{"https://ELEV.ostrelin.example./", "elev.ostrelin.example.",
                              "https://elev.ostrelin.example."},
                      UrlCase{"https://elev.ostrelin.example.evil.example/elev", "elev.ostrelin.example.evil.example",
                              "https://elev.ostrelin.example.evil.example"},
                      // A backslash ends the authority, as a slash does.
                      UrlCase{"https://evil.example\\@elev.ostrelin.example/", "evil.example",
                              "https://evil.example"},
                      UrlCase{"http://[::1]:8080/x", "[::1]", "http://[::1]:8080"},
                      UrlCase{"http://127.0.0.1:5000/elev", "127.0.0.1", "http://127.0.0.1:5000"},
                      // The shell's own scheme is not special: its origin is opaque.
                      UrlCase{"ostrelin://offline", "offline", ""},
                      UrlCase{"ostrelin://Offline", "offline", ""},
                      UrlCase{"https://exa mple/", "", ""},
                      UrlCase{"about:blank", "", ""}, UrlCase{"file:///tmp/x.html", "", ""},
                      UrlCase{"elev.ostrelin.example/elev", "", ""}, UrlCase{"", "", ""}));

// `modifiers` are the modifiers as written and `physical` those actually pressed. `key` is 0 for
// named keys such as F5 or Escape. Cases that should fail give only text and false and leave the
// rest at these defaults.
struct AcceleratorCase {
  const char* text;
  bool parses;
  std::uint8_t modifiers = 0;
  const char* code = "";
  char32_t key = 0;
  std::uint8_t physical = 0;
};
void PrintTo(const AcceleratorCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class AcceleratorTest : public ::testing::TestWithParam<AcceleratorCase> {};

// When parsing fails, only the missing value is checked; the other fields are compared only for a
// parse that succeeds.
TEST_P(AcceleratorTest, Parses) {
  const auto& c = GetParam();
  const auto a = platform::parse_accelerator(c.text);
  ASSERT_EQ(a.has_value(), c.parses) << "'" << c.text << "'";
  if (!a) return;
  EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
  EXPECT_EQ(a->code, c.code) << c.text;
  EXPECT_EQ(a->key, c.key) << c.text;
  EXPECT_EQ(a->physical_modifiers(), c.physical) << c.text;
}

using namespace platform;
// The cases show that names are case-insensitive and spaces around parts are trimmed. cmd,
// command, super and CmdOrCtrl are all written as kSuper but pressed as kControl, and meta gives
// kMeta, also pressed as kControl. The key must come last and must be a single ASCII letter or
// digit or a known name; "cmd+fx", "cmd+space" and "cmd+ä" are rejected, as is the unknown
// "hyper".
INSTANTIATE_TEST_SUITE_P(
    Texts, AcceleratorTest,
    ::testing::Values(AcceleratorCase{"cmd+q", true, kSuper, "KeyQ", U'q', kControl},
                      AcceleratorCase{"Cmd+P", true, kSuper, "KeyP", U'p', kControl},
                      AcceleratorCase{"COMMAND+Q", true, kSuper, "KeyQ", U'q', kControl},
                      AcceleratorCase{"super+q", true, kSuper, "KeyQ", U'q', kControl},
                      AcceleratorCase{"meta+q", true, kMeta, "KeyQ", U'q', kControl},
                      AcceleratorCase{"CmdOrCtrl+Shift+Q", true, kSuper | kShift, "KeyQ", U'q', kControl | kShift},
                      AcceleratorCase{"commandorcontrol+q", true, kSuper, "KeyQ", U'q', kControl},
                      AcceleratorCase{"ctrl+q", true, kControl, "KeyQ", U'q', kControl},
                      AcceleratorCase{"control+alt+1", true, kControl | kAlt, "Digit1", U'1', kControl | kAlt},
                      AcceleratorCase{"option+F5", true, kAlt, "F5", 0, kAlt},
                      AcceleratorCase{"cmd+f", true, kSuper, "KeyF", U'f', kControl},
                      AcceleratorCase{"f12", true, 0, "F12", 0, 0},
                      AcceleratorCase{"shift+Escape", true, kShift, "Escape", 0, kShift},
                      AcceleratorCase{"esc", true, 0, "Escape", 0, 0},
                      AcceleratorCase{" cmd + shift + q ", true, kSuper | kShift, "KeyQ", U'q', kControl | kShift},
                      AcceleratorCase{"q", true, 0, "KeyQ", U'q', 0},
                      AcceleratorCase{"cmd+meta+q", true, kSuper | kMeta, "KeyQ", U'q', kControl},
                      AcceleratorCase{"", false}, AcceleratorCase{"cmd+", false}, AcceleratorCase{"+q", false},
                      AcceleratorCase{"cmd++", false}, AcceleratorCase{"cmd+qq", false},
                      AcceleratorCase{"hyper+q", false}, AcceleratorCase{"cmd+q+shift", false},
                      AcceleratorCase{"cmd+fx", false}, AcceleratorCase{"cmd+\xc3\xa4", false},
                      AcceleratorCase{"cmd+space", false}));

// cmd+q and meta+q have the same physical modifiers (kControl) yet compare unequal, so equality
// compares the modifiers as written while two spellings of the same modifier match.
TEST(Accelerator, EqualityIgnoresTheKeyCharacterAndSpelling) {
  EXPECT_EQ(*platform::parse_accelerator("cmd+q"), *platform::parse_accelerator("Command+Q"));
  EXPECT_FALSE(*platform::parse_accelerator("cmd+q") == *platform::parse_accelerator("meta+q"));
  EXPECT_FALSE(*platform::parse_accelerator("cmd+q") == *platform::parse_accelerator("cmd+shift+q"));
}

}  // namespace
