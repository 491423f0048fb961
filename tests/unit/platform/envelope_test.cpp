// The IPC envelope read as a hostile page would write it: keys of every length,
// fields of the wrong kind, text that is not valid, nesting and sizes past the caps.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/envelope.h"

namespace {

namespace env = platform::envelope;
using nlohmann::json;

// Every test uses this fixed window key. It is 48 hex characters, the length new_key gives, so the
// prefix, longer and one-byte-changed keys below each differ from it in a single way.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Gives the wire text a page would send for these fields.
std::string text(json fields) { return fields.dump(); }
// Builds a well-formed call with key, command, args and raw flag, then applies the overrides. A
// "-name" key mapped to null removes "name"; any other entry sets or replaces its field. So
// {{"-s", nullptr}} drops the key, while {{"s", nullptr}} keeps it as a JSON null.
json call_with(json extra) {
  json j = {{"s", kKey}, {"c", "log_to_terminal"}, {"a", {{"msg", "hei"}}}, {"r", false}};
  for (auto& [k, v] : extra.items()) {
    // Only a null value removes a field: a "-"-prefixed key with any other value is stored under
    // that literal name.
    if (v.is_null() && k.front() == '-')
      j.erase(k.substr(1));
    else
      j[k] = v;
  }
  return j;
}

// ---- tidy

struct TidyCase {
  // Used as the gtest parameter name, so it holds only letters, digits and underscores.
  const char* name;
  std::string in;
  std::string out;  // the text after tidying
};
// Makes failures print the case name rather than the raw bytes of both texts.
void PrintTo(const TidyCase& c, std::ostream* os) { *os << c.name; }

class TidyTest : public ::testing::TestWithParam<TidyCase> {};

// tidy works on the string in place and returns nullopt on success, or else a reason. The test
// checks three things: no reason came back, the text was rewritten exactly as expected, and the
// result parses. With allow_exceptions false, parse returns a discarded value instead of throwing.
TEST_P(TidyTest, LeavesAParsableTextOfTheSameMeaning) {
  auto s = GetParam().in;
  EXPECT_EQ(env::tidy(s), std::nullopt);
  EXPECT_EQ(s, GetParam().out);
  EXPECT_FALSE(json::parse(s, nullptr, false).is_discarded()) << s;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TidyTest,
    ::testing::Values(
        TidyCase{"lone_high_at_end", R"(["hei \ud83d"])", R"(["hei \ufffd"])"},
        TidyCase{"lone_high_before_text", R"(["\ud83dx"])", R"(["\ufffdx"])"},
        TidyCase{"lone_low", R"(["\ude00"])", R"(["\ufffd"])"},
        TidyCase{"upper_case_hex", R"(["\uD83D"])", R"(["\ufffd"])"},
        TidyCase{"pair_kept", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
        TidyCase{"high_then_pair", R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
        TidyCase{"low_then_high", R"(["\ude00\ud83d"])", R"(["\ufffd\ufffd"])"},
        TidyCase{"in_a_key", R"({"\ud800":1})", R"({"\ufffd":1})"},
        // An escaped backslash followed by "ud83d" is text, not an escape.
        TidyCase{"escaped_backslash", R"(["\\ud83d"])", R"(["\\ud83d"])"},
        TidyCase{"quote_escape", R"(["\"\ud83d"])", R"(["\"\ufffd"])"},
        TidyCase{"ordinary_escapes", R"(["\u00e6\n\t"])", R"(["\u00e6\n\t"])"},
        TidyCase{"invalid_utf8", "[\"a\xff" "b\"]", "[\"a\xef\xbf\xbd" "b\"]"},
        TidyCase{"brackets_in_strings_do_not_nest", "[\"" + std::string(500, '[') + "\"]",
                 "[\"" + std::string(500, '[') + "\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The depth check works on the raw text. Exactly 64 levels passes, while 65 and even 100000 levels
// are answered with the reason rather than parsed.
TEST(Tidy, RefusesNestingBeyondTheCapBeforeAnyParse) {
  for (const std::size_t depth : {std::size_t{64}, std::size_t{65}, std::size_t{100000}}) {
    std::string s = std::string(depth, '[') + std::string(depth, ']');
    const auto why = env::tidy(s);
    if (depth <= env::kMaxDepth)
      EXPECT_EQ(why, std::nullopt) << depth;
    else
      EXPECT_EQ(why, std::optional<std::string>("nested deeper than 64 levels")) << depth;
  }
  // Objects count as arrays do, and closing brackets give the depth back.
  std::string wide;
  // Each element reaches depth 3 at most, yet the text opens about 2000 brackets. Passing shows
  // that depth falls with every close rather than counting opens.
  for (int i = 0; i < 1000; ++i) wide += R"({"a":[1]},)";
  wide = "[" + wide + "0]";
  EXPECT_EQ(env::tidy(wide), std::nullopt);
}

// tidy takes optional depth and value caps. These 2001 numbers pass under a cap of 5000 and are
// refused under 1000, and the reason names the cap.
TEST(Tidy, RefusesMoreValuesThanTheCap) {
  std::string s = "[0";
  for (std::size_t i = 0; i < 2000; ++i) s += ",0";
  s += "]";
  EXPECT_EQ(env::tidy(s, env::kMaxDepth, 5000), std::nullopt);
  EXPECT_EQ(env::tidy(s, env::kMaxDepth, 1000), std::optional<std::string>("more than 1000 values"));
}

// ---- the key

TEST(KeyMatches, ComparesLengthFirstAndEveryByte) {
  const std::string_view key = kKey;
  EXPECT_TRUE(env::key_matches(key, key));
  EXPECT_FALSE(env::key_matches(key.substr(0, key.size() - 1), key));
  EXPECT_FALSE(env::key_matches(key.substr(0, 1), key));
  // An empty given key never matches a real one.
  EXPECT_FALSE(env::key_matches("", key));
  EXPECT_FALSE(env::key_matches(std::string(key) + "0", key));
  // This key has the same length and differs only in its last byte, so a check that stopped early
  // or compared a prefix would wrongly accept it.
  std::string last = std::string(key);
  last.back() = 'e';
  EXPECT_FALSE(env::key_matches(last, key));
  // A window without a key accepts nothing, not even an empty key.
  EXPECT_FALSE(env::key_matches("", ""));
  // The given key lives in a buffer of its own length: comparing more than
  // that would read beyond it (the sanitizer run sees it).
  const auto one = std::make_unique<char[]>(1);
  one[0] = key[0];
  EXPECT_FALSE(env::key_matches(std::string_view(one.get(), 1), key));
}

// ---- whole messages

enum class Outcome { Call, NoKey, Unreadable };

// One whole-message case: the wire text, the expected outcome, and the reason expected when the
// message is unreadable.
struct ReadCase {
  const char* name;
  std::string text;
  Outcome outcome;
  // Stays empty for Call and NoKey cases, where no reason is compared.
  const char* why = "";  // the reason given for an unreadable message
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, AnswersTheCallOrTheRightRefusal) {
  const auto& c = GetParam();
  // read takes a Message (text, packed byte arrays, transport error) and the window's key. It
  // returns either a call or a refusal; unreadable refusals also carry the bare reason in why.
  const auto r = env::read({c.text, {}, {}}, kKey);
  switch (c.outcome) {
    case Outcome::Call:
      // Uses ASSERT so that a failed read does not go on to the next checks, and prints the
      // refusal.
      ASSERT_TRUE(r.call) << r.refusal;
      EXPECT_EQ(r.refusal, "");
      break;
    case Outcome::NoKey:
      EXPECT_FALSE(r.call);
      // A key refusal is always the bare kNoKey text, with no reason attached.
      EXPECT_EQ(r.refusal, env::kNoKey);
      break;
    case Outcome::Unreadable:
      EXPECT_FALSE(r.call);
      // The refusal is kUnreadable with the reason in parentheses, as in "IPC refused: unreadable
      // message (not a call)", and why holds the reason alone.
      EXPECT_EQ(r.refusal, std::string(env::kUnreadable) + " (" + c.why + ")");
      EXPECT_EQ(r.why, c.why);
      break;
  }
}

// The "a" and "r" fields may be absent, while a "c" that is not a string is refused. Because these
// cases pass no packed arrays, "b":[] is readable but "b":["bytes"] is not.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReadTest,
    ::testing::Values(
        ReadCase{"plain", text(call_with({})), Outcome::Call},
        ReadCase{"no_args", text(call_with({{"-a", nullptr}})), Outcome::Call},
        ReadCase{"no_raw_flag", text(call_with({{"-r", nullptr}})), Outcome::Call},
        ReadCase{"raw_true", text(call_with({{"r", true}})), Outcome::Call},
        ReadCase{"empty_names", text(call_with({{"b", json::array()}})), Outcome::Call},
        // The key: absent, of another kind, a prefix, longer, wrong.
        ReadCase{"no_key", text(call_with({{"-s", nullptr}})), Outcome::NoKey},
        ReadCase{"key_number", text(call_with({{"s", 5}})), Outcome::NoKey},
        ReadCase{"key_null", text(call_with({{"s", nullptr}})), Outcome::NoKey},
        ReadCase{"key_prefix", text(call_with({{"s", kKey.substr(0, 3)}})), Outcome::NoKey},
        ReadCase{"key_empty", text(call_with({{"s", ""}})), Outcome::NoKey},
        ReadCase{"key_longer", text(call_with({{"s", kKey + "00"}})), Outcome::NoKey},
        ReadCase{"key_guess", text(call_with({{"s", "guess"}})), Outcome::NoKey},
        // The key is checked before the rest of the message's shape.
        ReadCase{"no_key_bad_raw", text(call_with({{"-s", nullptr}, {"r", "yes"}})), Outcome::NoKey},
        // Fields of the wrong kind are the page's error, never the shell's end.
        ReadCase{"raw_null", text(call_with({{"r", nullptr}})), Outcome::Unreadable,
                 "the raw-bytes flag is not true or false"},
        ReadCase{"raw_string", text(call_with({{"r", "true"}})), Outcome::Unreadable,
                 "the raw-bytes flag is not true or false"},
        ReadCase{"raw_number", text(call_with({{"r", 1}})), Outcome::Unreadable,
                 "the raw-bytes flag is not true or false"},
        ReadCase{"no_command", text(call_with({{"-c", nullptr}})), Outcome::Unreadable, "no command name"},
        ReadCase{"command_number", text(call_with({{"c", 7}})), Outcome::Unreadable, "no command name"},
        ReadCase{"names_without_bytes", text(call_with({{"b", {"bytes"}}})), Outcome::Unreadable,
                 "packed byte arrays do not match their names"},
        ReadCase{"names_not_array", text(call_with({{"b", "bytes"}})), Outcome::Unreadable,
                 "packed byte arrays do not match their names"},
        ReadCase{"not_json", "{\"s\":", Outcome::Unreadable, "not JSON"},
        ReadCase{"empty", "", Outcome::Unreadable, "not JSON"},
        ReadCase{"array", "[1,2]", Outcome::Unreadable, "not a JSON object"},
        ReadCase{"string", "\"call\"", Outcome::Unreadable, "not a JSON object"},
        ReadCase{"deep_args", R"({"s":")" + kKey + R"(","c":"x","a":)" + std::string(100000, '[') +
                                  std::string(100000, ']') + "}",
                 Outcome::Unreadable, "nested deeper than 64 levels"},
        // A string sliced through an emoji is still a readable call.
        ReadCase{"lone_surrogate_in_args", R"({"s":")" + kKey + R"(","c":"x","a":{"msg":"hei \ud83d"}})",
                 Outcome::Call}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Read, KeepsWhatTheCallSays) {
  // The call keeps its args structure. A lone surrogate inside an args string comes back as the
  // UTF-8 bytes of U+FFFD.
  const auto r = env::read({R"({"s":")" + kKey + R"(","c":"save_text_copy","a":{"content":"hei \ud83d","n":[1,2]},"r":true})",
                            {}, {}},
                           kKey);
  ASSERT_TRUE(r.call);
  EXPECT_EQ(r.call->command, "save_text_copy");
  EXPECT_EQ(r.call->args, (json{{"content", "hei \xef\xbf\xbd"}, {"n", {1, 2}}}));
  EXPECT_TRUE(r.call->raw_bytes);
  // With no "b" field, no byte arguments are produced even though raw_bytes is true.
  EXPECT_TRUE(r.call->byte_args.empty());
}

TEST(Read, PackedArraysGoToTheirNames) {
  // Packed arrays are matched to the names in "b" by position: the first array goes to "bytes",
  // and the second, empty one to "more".
  env::Message m{text(call_with({{"b", {"bytes", "more"}}})), {{0, 1, 255}, {}}, {}};
  auto r = env::read(std::move(m), kKey);
  ASSERT_TRUE(r.call) << r.refusal;
  EXPECT_EQ(r.call->byte_args.at("bytes"), (env::Bytes{0, 1, 255}));
  EXPECT_EQ(r.call->byte_args.at("more"), env::Bytes{});

  // Each of these is refused: a name given twice, a name that is not a string, and fewer names
  // than packed arrays.
  for (const json& names : {json{"bytes", "bytes"}, json{"bytes", 5}, json{"bytes"}}) {
    env::Message bad{text(call_with({{"b", names}})), {{1}, {2}}, {}};
    EXPECT_FALSE(env::read(std::move(bad), kKey).call) << names.dump();
  }
}

TEST(Read, UploadedArraysAreNamedByToken) {
  // Both tokens are 32 lower-case hex characters. The refused cases below show that 32 upper-case
  // letters, 33 characters, or a number do not count as a token.
  const std::string t1(32, 'a'), t2 = "0123456789abcdef0123456789abcdef";
  // "u" lists one token for each name in "b". The call maps each name to its token in uploaded and
  // leaves byte_args empty.
  auto r = env::read({text(call_with({{"b", {"bytes", "more"}}, {"u", {t1, t2}}})), {}, {}}, kKey);
  ASSERT_TRUE(r.call) << r.refusal;
  EXPECT_EQ(r.call->uploaded, (std::map<std::string, std::string>{{"bytes", t1}, {"more", t2}}));
  EXPECT_TRUE(r.call->byte_args.empty());

  struct Bad {
    json fields;
    std::vector<env::Bytes> packed;
    const char* why;
  };
  // These give the mismatch reason: "u" without "b", a count that differs, a "u" that is not an
  // array, or "u" together with packed arrays. A repeated name gets its own reason even when both
  // tokens are valid.
  const Bad bad[] = {
      {{{"b", {"bytes"}}, {"u", json::array()}}, {}, "packed byte arrays do not match their names"},
      {{{"b", {"bytes"}}, {"u", t1}}, {}, "packed byte arrays do not match their names"},
      {{{"u", {t1}}}, {}, "packed byte arrays do not match their names"},
      // Uploaded or packed beside the text, never both.
      {{{"b", {"bytes"}}, {"u", {t1}}}, {{1}}, "packed byte arrays do not match their names"},
      {{{"b", {"bytes"}}, {"u", {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}}, {}, "an upload token that is not one"},
      {{{"b", {"bytes"}}, {"u", {t1 + "0"}}}, {}, "an upload token that is not one"},
      {{{"b", {"bytes"}}, {"u", {5}}}, {}, "an upload token that is not one"},
      {{{"b", {"bytes", "bytes"}}, {"u", {t1, t2}}}, {}, "two packed byte arrays of one name"},
  };
  for (const auto& b : bad) {
    // Each bad case is read into r in turn, and its why is compared.
    r = env::read({text(call_with(b.fields)), b.packed, {}}, kKey);
    EXPECT_FALSE(r.call) << b.fields.dump();
    EXPECT_EQ(r.why, b.why) << b.fields.dump();
  }
}

TEST(Read, SizeCapsComeBeforeParsing) {
  // Not JSON at all: only the caps can answer these.
  env::Message long_text{std::string(env::kMaxTextBytes + 1, '['), {}, {}};
  auto r = env::read(std::move(long_text), kKey);
  EXPECT_EQ(r.why, "larger than 67108864 bytes");
  // Neither array alone reaches the packed cap; only their sum passes it, so the cap applies to
  // the total.
  env::Message packed{"[", {env::Bytes(env::kMaxPackedBytes / 2 + 1), env::Bytes(env::kMaxPackedBytes / 2)}, {}};
  r = env::read(std::move(packed), kKey);
  EXPECT_EQ(r.why, "packed bytes larger than 67108864 bytes");
  // What the transport could not read is reported as unreadable with its reason.
  r = env::read({"", {}, "not a call"}, kKey);
  EXPECT_EQ(r.refusal, "IPC refused: unreadable message (not a call)");
}

// ---- the first characters, before the message is copied

TEST(Precheck, TheKeyMustOpenTheTextWhereThePageSideWritesIt) {
  // The exact prefix the page side writes: {"s":" followed by the key and the closing quote and
  // comma.
  const std::string head = R"({"s":")" + kKey + R"(",)";
  struct Case {
    const char* name;
    std::string head;
    // These defaults apply when a case leaves the sizes out; every row below gives them by
    // position.
    std::size_t text_chars = 100, packed_chars = 0;
    Outcome outcome;
    const char* why = "";
  } cases[] = {
      {"keyed", head, 100, 0, Outcome::Call},
      {"keyed, the head cut after the quote", head.substr(0, 6 + kKey.size() + 1), 100, 0, Outcome::Call},
      {"keyed, at the caps", head, env::kMaxTextBytes, env::kMaxPackedBytes, Outcome::Call},
      {"key elsewhere", R"({"c":"x","s":")" + kKey + R"("})", 100, 0, Outcome::NoKey},
      {"key longer", R"({"s":")" + kKey + R"(0",)", 100, 0, Outcome::NoKey},
      {"key cut short", head.substr(0, 6 + kKey.size()), 100, 0, Outcome::NoKey},
      {"a prefix of the key", R"({"s":")" + kKey.substr(0, 10) + R"(",)", 100, 0, Outcome::NoKey},
      {"space before it", R"({ "s":")" + kKey + R"(",)", 100, 0, Outcome::NoKey},
      {"empty", "", 100, 0, Outcome::NoKey},
      {"too long a text, whatever its key", "", env::kMaxTextBytes + 1, 0, Outcome::Unreadable,
       "larger than 67108864 bytes"},
      {"too much packed", head, 100, env::kMaxPackedBytes + 1, Outcome::Unreadable,
       "packed bytes larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    // The arguments are the first characters of the text, the full text and packed lengths, and
    // the window's key.
    const auto r = env::precheck(c.head, c.text_chars, c.packed_chars, kKey);
    switch (c.outcome) {
      case Outcome::Call:
        EXPECT_FALSE(r) << c.name;
        break;
      case Outcome::NoKey:
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->refusal, env::kNoKey) << c.name;
        break;
      case Outcome::Unreadable:
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->why, c.why) << c.name;
        break;
    }
  }
  // A window without a key accepts nothing.
  EXPECT_TRUE(env::precheck(R"({"s":"",)", 10, 0, ""));
}

// ---- packing and answers

TEST(Pack, EveryByteSurvivesTheRoundTrip) {
  // All 256 byte values, in order.
  env::Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  std::string packed;
  env::pack(all, packed);
  // Each byte becomes the character with the same code point, encoded as UTF-8. Values below 128
  // take one byte and the rest take two, so 128 + 2×128 = 384.
  EXPECT_EQ(packed.size(), 128u + 2 * 128u);
  env::Bytes back;
  ASSERT_TRUE(env::unpack(packed, back));
  EXPECT_EQ(back, all);
  // reply_bytes puts "B" before the packed form: 0x41 stays "A", and 0xE6 becomes C3 A6.
  EXPECT_EQ(env::reply_bytes({0x41, 0xE6}), "BA\xc3\xa6");
}

TEST(Pack, RefusesCharactersAboveTheByteRange) {
  env::Bytes out;
  // unpack returns false on code points above 255, on a sequence cut short, on a bad continuation
  // byte, and on a lone continuation byte.
  for (const std::string bad : {"\xc4\x80",  // U+0100
                                "\xe2\x82\xac",  // U+20AC
                                "\xc3",          // cut short
                                "\xc3\x41",      // not a continuation
                                "\x80"}) {
    EXPECT_FALSE(env::unpack(bad, out)) << bad;
  }
}

TEST(Reply, IsOneJsonObjectWhateverTheValue) {
  // A success is wrapped as {"ok":value} and a failure as {"err":value}.
  EXPECT_EQ(env::reply_value(true, nullptr), R"({"ok":null})");
  EXPECT_EQ(env::reply_value(false, "Command x not found"), R"({"err":"Command x not found"})");
  // Bytes that are not UTF-8 in a text cannot break the answer.
  EXPECT_EQ(env::reply_value(true, "a\xff"), "{\"ok\":\"a\xef\xbf\xbd\"}");
  // The script calls the window's delivery function only when it exists, passing the event name as
  // an escaped JSON string and the payload as serialised JSON.
  EXPECT_EQ(env::event_script("a\"b", {{"n", 1}}),
            R"(window.__OSTRELIN_DELIVER__ && window.__OSTRELIN_DELIVER__("a\"b",{"n":1});)");
}

TEST(NewKey, IsLongRandomAndHexadecimal) {
  // Expected to be 48 lower-case hex characters, with two calls giving different keys.
  const auto a = env::new_key(), b = env::new_key();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
