/*
 * Checks ClockLabels: how cleaned trims and validates the words, how to_json writes them, and how
 * decode_labels and decode_labels_text read them from a JSON value or from text. decode_cases is
 * one table shared by the value and text decoders, so both must agree on every accepted form and
 * on the exact error wording. The text decoder is also held to a rule the parsed value cannot
 * express: a key repeated in the labels object is refused.
 */
#include "fokus/labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fokus::ClockLabels;
using nlohmann::json;

// Repeats s n times; zero or a negative n gives an empty string.
std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A set that cleaned returns unchanged: both markers are present and every field is within 40
// characters.
const ClockLabels kGood{"Igjen", "Skrevet", "Ny økt startet {{time}}", "Mål: {{minutes}} min nådd"};

// cleaned trims Unicode white space from each field, then measures lengths in code points, at most
// 40. remaining and elapsed must stay non-empty, and newSession must hold the exact marker
// {{time}}; any failure there rejects the whole set. The goal line is judged alone: if it is
// blank, longer than 40, or lacks {{minutes}}, it is dropped and the rest kept.
TEST(ClockLabelsCleaned, TrimsUnicodeWhiteSpaceAndCountsCharactersNotBytes) {
  struct Case {
    const char* name;
    ClockLabels given;
    std::optional<ClockLabels> want;
  };
  const std::string forty_o = times("ø", 40);  // 80 bytes
  const std::string with_time = "{{time}}" + times("x", 32);  // 40 characters
  const std::vector<Case> cases = {
      {"as given", kGood, kGood},
      {"one space each side", {" Igjen ", "Skrevet", "{{time}}", std::nullopt},
       ClockLabels{"Igjen", "Skrevet", "{{time}}", std::nullopt}},
      {"ideographic and no-break spaces, tab and line breaks",
       {"\u3000Igjen\u00a0", "\tSkrevet\n", "\u2028{{time}}\r\n", std::nullopt},
       ClockLabels{"Igjen", "Skrevet", "{{time}}", std::nullopt}},
      {"zero-width space is not white space", {"\u200bIgjen", "Skrevet", "{{time}}", std::nullopt},
       ClockLabels{"\u200bIgjen", "Skrevet", "{{time}}", std::nullopt}},
      {"inner spaces stay", {"  to  ord  ", "Skrevet", "{{time}}", std::nullopt},
       ClockLabels{"to  ord", "Skrevet", "{{time}}", std::nullopt}},
      {"40 characters over 40 bytes", {forty_o, forty_o, with_time, std::nullopt},
       ClockLabels{forty_o, forty_o, with_time, std::nullopt}},
      {"41 characters in remaining", {forty_o + "ø", "Skrevet", "{{time}}", std::nullopt}, std::nullopt},
      {"41 characters in elapsed", {"Igjen", times("e", 41), "{{time}}", std::nullopt}, std::nullopt},
      {"41 characters in newSession", {"Igjen", "Skrevet", with_time + "x", std::nullopt}, std::nullopt},
      {"41 characters before trimming, 40 after", {" " + forty_o, "Skrevet", "{{time}}", std::nullopt},
       ClockLabels{forty_o, "Skrevet", "{{time}}", std::nullopt}},
      {"empty remaining", {"", "Skrevet", "{{time}}", std::nullopt}, std::nullopt},
      {"white-space-only elapsed", {"Igjen", " \u3000 ", "{{time}}", std::nullopt}, std::nullopt},
      {"newSession without its marker", {"Igjen", "Skrevet", "Ny økt", std::nullopt}, std::nullopt},
      {"marker in the wrong case", {"Igjen", "Skrevet", "{{TIME}}", std::nullopt}, std::nullopt},
      {"goal line without its marker drops only itself", {"Igjen", "Skrevet", "{{time}}", "Mål nådd"},
       ClockLabels{"Igjen", "Skrevet", "{{time}}", std::nullopt}},
      {"goal line too long drops only itself",
       {"Igjen", "Skrevet", "{{time}}", "{{minutes}}" + times("m", 30)},
       ClockLabels{"Igjen", "Skrevet", "{{time}}", std::nullopt}},
      {"blank goal line drops only itself", {"Igjen", "Skrevet", "{{time}}", "  "},
       ClockLabels{"Igjen", "Skrevet", "{{time}}", std::nullopt}},
      {"goal line trimmed", {"Igjen", "Skrevet", "{{time}}", " {{minutes}} min "},
       ClockLabels{"Igjen", "Skrevet", "{{time}}", "{{minutes}} min"}},
      {"a good goal line does not save a bad set", {"", "Skrevet", "{{time}}", "{{minutes}}"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClockLabels::cleaned(c.given), c.want);
  }
}

// Keys come out in byte order, the order nlohmann::json's default object keeps, and goalReached is
// written only when present.
TEST(ClockLabelsJson, GoalLineOnlyWhenPresentAndKeysInByteOrder) {
  EXPECT_EQ(kGood.to_json().dump(),
            R"({"elapsed":"Skrevet","goalReached":"Mål: {{minutes}} min nådd","newSession":"Ny økt startet {{time}}","remaining":"Igjen"})");
  ClockLabels three = kGood;
  three.goal_reached.reset();
  EXPECT_EQ(three.to_json().dump(), R"({"elapsed":"Skrevet","newSession":"Ny økt startet {{time}}","remaining":"Igjen"})");
}

// want is compared only when error is empty.
struct DecodeCase {
  const char* name;
  const char* text;  // nullptr: the key was left out
  std::optional<ClockLabels> want;
  std::string error;  // empty: accepted
};

// Built once on first use and shared by the value and text tests.
const std::vector<DecodeCase>& decode_cases() {
  static const std::vector<DecodeCase> cases = {
      {"left out", nullptr, std::nullopt, ""},
      {"null", "null", std::nullopt, ""},
      {"object with goal line", R"({"remaining":"A","elapsed":"B","newSession":"C","goalReached":"D"})",
       ClockLabels{"A", "B", "C", "D"}, ""},
      {"object without goal line", R"({"remaining":"A","elapsed":"B","newSession":"C"})",
       ClockLabels{"A", "B", "C", std::nullopt}, ""},
      {"object with null goal line", R"({"remaining":"A","elapsed":"B","newSession":"C","goalReached":null})",
       ClockLabels{"A", "B", "C", std::nullopt}, ""},
      {"object with an unknown key", R"({"remaining":"A","elapsed":"B","newSession":"C","colour":7})",
       ClockLabels{"A", "B", "C", std::nullopt}, ""},
      {"words kept as given, cleaning comes later", R"({"remaining":" A ","elapsed":"","newSession":"C"})",
       ClockLabels{" A ", "", "C", std::nullopt}, ""},
      {"object without newSession", R"({"remaining":"A","elapsed":"B"})", std::nullopt,
       "missing field `newSession`"},
      {"keys are case-sensitive", R"({"Remaining":"A","elapsed":"B","newSession":"C"})", std::nullopt,
       "missing field `remaining`"},
      {"number for a word", R"({"remaining":3,"elapsed":"B","newSession":"C"})", std::nullopt,
       "invalid type for `remaining`: integer `3`, expected a string"},
      {"null for a required word", R"({"remaining":"A","elapsed":null,"newSession":"C"})", std::nullopt,
       "invalid type for `elapsed`: null, expected a string"},
      {"number for the goal line", R"({"remaining":"A","elapsed":"B","newSession":"C","goalReached":1})",
       std::nullopt, "invalid type for `goalReached`: integer `1`, expected a string or null"},
      {"array of three", R"(["A","B","C"])", ClockLabels{"A", "B", "C", std::nullopt}, ""},
      {"array of four", R"(["A","B","C","D"])", ClockLabels{"A", "B", "C", "D"}, ""},
      {"array of four ending in null", R"(["A","B","C",null])", ClockLabels{"A", "B", "C", std::nullopt}, ""},
      {"array of two", R"(["A","B"])", std::nullopt,
       "invalid length 2, expected struct ClockLabels with 3 or 4 elements"},
      {"array of five", R"(["A","B","C","D","E"])", std::nullopt,
       "invalid length 5, expected struct ClockLabels with 3 or 4 elements"},
      {"empty array", "[]", std::nullopt, "invalid length 0, expected struct ClockLabels with 3 or 4 elements"},
      {"array with a number word", R"(["A",2,"C"])", std::nullopt,
       "invalid type for element 1: integer `2`, expected a string"},
      {"array with a null word", R"([null,"B","C"])", std::nullopt,
       "invalid type for element 0: null, expected a string"},
      {"array with a boolean goal line", R"(["A","B","C",true])", std::nullopt,
       "invalid type for element 3: boolean `true`, expected a string or null"},
      {"number", "5", std::nullopt, "invalid type: integer `5`, expected struct ClockLabels"},
      {"fraction", "5.5", std::nullopt, "invalid type: floating point `5.5`, expected struct ClockLabels"},
      {"string", R"("Igjen")", std::nullopt, R"(invalid type: string "Igjen", expected struct ClockLabels)"},
      {"boolean", "false", std::nullopt, "invalid type: boolean `false`, expected struct ClockLabels"},
  };
  return cases;
}

// A left-out key and an explicit null both decode to no labels without error. Objects need the
// three word keys spelled exactly, ignore unknown keys and allow a null goal line. Arrays take
// three or four elements in field order. Words are kept as given; cleaning is a separate step.
TEST(DecodeLabels, EveryFormOfTheArgument) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    // A left-out key is modelled by passing nullptr, not a null json value.
    const json value = c.text ? json::parse(c.text) : json();
    const auto got = fokus::decode_labels(c.text ? &value : nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(DecodeLabels, FromTextAgreesWithTheParsedValue) {
  for (const auto& c : decode_cases()) {
    // Left-out cases have no text form and are skipped.
    if (!c.text) continue;
    SCOPED_TRACE(c.name);
    const auto got = fokus::decode_labels_text(c.text);
    ASSERT_EQ(got.ok(), c.error.empty());
    if (got.ok())
      EXPECT_EQ(*got, c.want);
    else
      EXPECT_EQ(got.error(), c.error);
  }
}

// Repeats are refused only at the top level of the labels object, for known and unknown keys
// alike. Repeats inside an ignored value pass. Text that is cut off or has trailing content is
// rejected as invalid JSON.
TEST(DecodeLabels, FromTextRefusesAKeyGivenTwiceInTheLabelsObject) {
  struct Case {
    const char* text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"remaining":"A","elapsed":"B","newSession":"C","remaining":"D"})", "duplicate field `remaining`"},
      {R"({"remaining":"A","elapsed":"B","newSession":"C","goalReached":null,"goalReached":"G"})",
       "duplicate field `goalReached`"},
      {R"({"remaining":"A","elapsed":"B","newSession":"C","x":1,"x":2})", "duplicate field `x`"},
      // Keys equal only after case folding are different keys.
      {R"({"remaining":"A","Remaining":"A","elapsed":"B","newSession":"C"})", ""},
      // Inside an ignored value the labels object has no say.
      {R"({"remaining":"A","elapsed":"B","newSession":"C","x":{"a":1,"a":2}})", ""},
      {R"({"remaining":"A","elapsed":"B","newSession":"C","x":[{"a":1},{"a":2}]})", ""},
      {R"(["A","B",{"k":1,"k":2}])", "invalid type for element 2: map, expected a string"},
      {R"({"remaining":"A","elapsed":"B")", "invalid JSON for struct ClockLabels"},
      {R"({"remaining":"A","elapsed":"B","newSession":"C"} x)", "invalid JSON for struct ClockLabels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = fokus::decode_labels_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // The parsed value keeps only the last of the two, which is why the text is looked at.
  const json parsed = json::parse(cases[0].text);
  // The outer * unwraps the decode result, and -> reaches into the optional labels.
  EXPECT_EQ((*fokus::decode_labels(&parsed))->remaining, "D");
}

}  // namespace
