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
