#include "common/text.h"

#include <gtest/gtest.h>

using namespace common;

TEST(Text, LossyDecodingReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xc3\xb8", "\xc3\xb8"},                 // ø stays
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},         // lone bad byte
      {"\xe2\x82", "\xef\xbf\xbd"},               // truncated sequence is one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: three replacements
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim_white_space("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not White_Space
}

TEST(Text, CharacterClasses) {
  EXPECT_TRUE(is_alphabetic(U'\u00f8'));
  EXPECT_TRUE(is_alphabetic(U'\u4e2d'));
  EXPECT_FALSE(is_alphabetic(U'-'));
  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'\u00bd'));  // No
  EXPECT_TRUE(is_numeric(U'\u2163'));  // Nl
  EXPECT_FALSE(is_numeric(U'x'));
}

TEST(Text, EscapeControlsKeepsOutsideTextOnOneLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ø 😀", "plain ø 😀"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[2Jdel\x7f", "esc\\x1b[2Jdel\\x7f"},
      {"nel\xc2\x85" "c1\xc2\x9f" "nbsp\xc2\xa0", "nel\\u0085c1\\u009fnbsp\xc2\xa0"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"\xe2\x80\xaeright-to-left", "\xe2\x80\xaeright-to-left"},  // not a line breaker
      {"bad\xff\xc2", "bad\xff\xc2"},                               // invalid bytes stay, cut sequence at the end too
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(Text, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split("a.b.c", '.'), (V{"a", "b", "c"}));
  EXPECT_EQ(split("a..b", '.'), (V{"a", "", "b"}));
  EXPECT_EQ(split(".a.", '.'), (V{"", "a", ""}));
  EXPECT_EQ(split("", '.'), (V{""}));
  EXPECT_EQ(split("abc", '.'), (V{"abc"}));
}
