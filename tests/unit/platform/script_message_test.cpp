// Messages read out of the script engine's values as the relay posts them: short
// texts read at once, long ones judged on their first characters before they are
// copied, packed byte arrays, values that are no call; and answers made back into
// script strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/envelope.h"
#include "platform/script_message.h"

namespace {

namespace env = platform::envelope;
namespace sm = platform::script_message;

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kHead = "{\"s\":\"" + kKey + "\"";

// One context for the whole program, never released: the engine's own teardown of
// its virtual machine trips the undefined-behaviour checker's type checks inside the
// engine's library, which is not ours to fix.
JSCContext* shared_context() {
  static JSCContext* ctx = jsc_context_new();
  return ctx;
}

class ScriptMessageTest : public ::testing::Test {
 protected:
  ScriptMessageTest() : ctx_(shared_context()) {}
  sm::ValuePtr eval(const std::string& code) {
    sm::ValuePtr v(jsc_context_evaluate(ctx_, code.c_str(), -1));
    EXPECT_EQ(jsc_context_get_exception(ctx_), nullptr) << code;
    return v;
  }
  JSCContext* ctx_;
};

struct TextCase {
  const char* name;
  std::size_t tail;  // characters after the key's head
  bool whole;        // read whole while measuring
};

TEST_F(ScriptMessageTest, ReadsAShortTextOnceAndALongOneOnlyByItsHeadUntilItIsLetThrough) {
  const std::vector<TextCase> cases = {
      {"empty tail", 0, true},
      {"short", 100, true},
      {"at the bound", sm::kReadWholeChars - kHead.size(), true},
      {"one past the bound", sm::kReadWholeChars - kHead.size() + 1, false},
      {"1 MiB", 1u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = kHead + std::string(c.tail, 'x');
    auto value = eval("'" + kHead + "' + 'x'.repeat(" + std::to_string(c.tail) + ")");
    auto posted = sm::measure(value.get());
    ASSERT_EQ(posted.unreadable, "");
    EXPECT_EQ(posted.text_chars, expected.size());
    EXPECT_EQ(posted.packed_chars, 0u);
    EXPECT_EQ(posted.text_whole, c.whole);
    // A long text is held only by its first characters while it is judged.
    EXPECT_EQ(posted.text.size(), c.whole ? expected.size() : env::kHeadChars);
    EXPECT_EQ(posted.head(), expected.substr(0, env::kHeadChars));
    EXPECT_EQ(env::precheck(posted.head(), posted.text_chars, posted.packed_chars, kKey), std::nullopt);
    const auto message = sm::read(posted);
    EXPECT_EQ(message.unreadable, "");
    EXPECT_EQ(message.text, expected);
    EXPECT_TRUE(message.packed.empty());
  }
}

TEST_F(ScriptMessageTest, ALongKeylessTextIsRefusedOnItsHeadAlone) {
  auto value = eval("'{\"s\":\"' + 'f'.repeat(32) + '\"' + 'x'.repeat(8 << 20)");
  const auto posted = sm::measure(value.get());
  ASSERT_EQ(posted.unreadable, "");
  EXPECT_FALSE(posted.text_whole);
  EXPECT_LE(posted.text.size(), env::kHeadChars);
  const auto refused = env::precheck(posted.head(), posted.text_chars, posted.packed_chars, kKey);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->refusal, env::kNoKey);
}

TEST_F(ScriptMessageTest, NonAsciiTextsAreReadAsUtf8WhetherShortOrLong) {
  for (const int tail : {10, 5000}) {
    SCOPED_TRACE(tail);
    auto value = eval("'" + kHead + ",\"m\":\"' + '\\u00e6\\u{1F600}'.repeat(" + std::to_string(tail) + ") + '\"}'");
    auto posted = sm::measure(value.get());
    ASSERT_EQ(posted.unreadable, "");
    EXPECT_EQ(posted.text_chars, kHead.size() + 6 + 3u * tail + 2);  // the emoji is two UTF-16 units
    std::string expected = kHead + ",\"m\":\"";
    for (int i = 0; i < tail; ++i) expected += "\xc3\xa6\xf0\x9f\x98\x80";
    expected += "\"}";
    EXPECT_EQ(sm::read(posted).text, expected);
  }
}

TEST_F(ScriptMessageTest, PackedByteArraysAreCountedThenUnpacked) {
  auto value = eval("['" + kHead + "}', '\\u0000\\u00ff\\u0041', '\\u0080']");
  auto posted = sm::measure(value.get());
  ASSERT_EQ(posted.unreadable, "");
  EXPECT_EQ(posted.packed_chars, 4u);
  const auto message = sm::read(posted);
  ASSERT_EQ(message.unreadable, "");
  EXPECT_EQ(message.text, kHead + "}");
  ASSERT_EQ(message.packed.size(), 2u);
  EXPECT_EQ(message.packed[0], (env::Bytes{0x00, 0xff, 0x41}));
  EXPECT_EQ(message.packed[1], (env::Bytes{0x80}));

  auto wide = eval("['" + kHead + "}', '\\u0100']");
  auto wide_posted = sm::measure(wide.get());
  ASSERT_EQ(wide_posted.unreadable, "");
  EXPECT_EQ(sm::read(wide_posted).unreadable, "a packed byte array holds a character above U+00FF");
}

TEST_F(ScriptMessageTest, ValuesThatAreNoCallAreRefusedUnread) {
  for (const char* code : {"42", "null", "({s: 'x'})", "[]", "[1]", "['a', 2]", "['a', null]",
                           "Array.from({length: 65}, () => 'a')"}) {
    SCOPED_TRACE(code);
    auto value = eval(std::string("(") + code + ")");
    auto posted = sm::measure(value.get());
    EXPECT_EQ(posted.unreadable, "not a call");
    EXPECT_EQ(posted.text, "");
    EXPECT_EQ(sm::read(posted).unreadable, "not a call");
  }
}

TEST_F(ScriptMessageTest, AnswersBecomeScriptStringsByteForByte) {
  const std::vector<std::string> answers = {"", "{\"ok\":null}", "B" + std::string("\0\xc3\xbf", 3),
                                            "{\"ok\":\"\xc3\xa6\xf0\x9f\x98\x80\"}"};
  for (const auto& text : answers) {
    auto value = sm::answer_value(ctx_, text);
    ASSERT_TRUE(value);
    ASSERT_TRUE(jsc_value_is_string(value.get()));
    GBytes* b = jsc_value_to_string_as_bytes(value.get());
    gsize n = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(b, &n));
    EXPECT_EQ(std::string(data ? data : "", n), text);
    g_bytes_unref(b);
  }
}

}  // namespace
