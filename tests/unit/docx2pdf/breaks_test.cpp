// Over-long unbroken words cut into pieces that Pango shapes one by one.
#include <gtest/gtest.h>

#include <glib.h>

#include "docx2pdf/layout/breaks.h"

using docx2pdf::BreakOpportunities;
using docx2pdf::kLongestUnbroken;
using docx2pdf::kPieceLength;

namespace {

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(BreakOpportunities, OnlyOverLongUnbrokenStretchesAreCut) {
  // The bound in characters: a stretch of exactly n is left whole, while n + 1 yields one
  // character past it, as the "one over the bound" case expects.
  const std::size_t n = kLongestUnbroken;
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // appended in turn; an empty one is a picture
    std::size_t cut;                  // characters in pieces: those past the bound
  } cases[] = {
      {"ordinary words", {repeat("word ", 400)}, 0},
      {"a word at the bound", {repeat("x", n)}, 0},
      {"one over the bound", {repeat("x", n + 1)}, 1},
      {"long word", {repeat("x", n + 100)}, 100},
      {"long word over runs", {repeat("x", n), repeat("y", 50)}, 50},
      {"long word and words after it", {repeat("x", n + 10) + " and more"}, 10},
      {"a space restarts the count", {repeat("x", n), " ", repeat("y", n)}, 0},
      {"a picture restarts the count", {repeat("x", n), "", repeat("y", n)}, 0},
      {"ideographs break anyway", {repeat("\xE6\x97\xA5", 3 * n)}, 0},
      {"Thai breaks by dictionary", {repeat("\xE0\xB8\x81", 3 * n)}, 0},
      {"letters with combining marks", {repeat("e\xCC\x81", n)}, n},
      {"none beside a joiner", {repeat("x", n), "\xE2\x80\x8D" "y"}, 0},
  };
  // Each case gets a fresh BreakOpportunities and fresh strings, so no count carries over from the
  // case before.
  for (const auto& c : cases) {
    BreakOpportunities b;
    std::string out, in;
    for (const auto& p : c.pieces) {
      // An empty piece stands for a picture: reset() runs before it is appended, which is why a
      // picture between two stretches of n characters leaves nothing to cut.
      if (p.empty()) b.reset();
      b.append(out, p);
      in += p;
    }
    EXPECT_EQ(out, in) << c.what << ": the text itself is unchanged";
    std::size_t cut = 0, end = 0;
    // Each piece is a byte range [from, to) into out; pieces must be non-empty, lie inside the
    // text and come in order without overlapping.
    for (const auto& [from, to] : b.pieces()) {
      ASSERT_LT(from, to) << c.what;
      ASSERT_LE(to, out.size()) << c.what;
      EXPECT_GE(from, end) << c.what << ": in order";
      // Counted in UTF-8 characters, not bytes, so each repeated unit of three bytes counts once;
      // the check allows one character beyond kPieceLength.
      const std::size_t chars = static_cast<std::size_t>(g_utf8_strlen(out.data() + from, static_cast<gssize>(to - from)));
      EXPECT_LE(chars, kPieceLength + 1) << c.what;
      cut += chars;
      end = to;
      // A piece never begins with a mark, which belongs to the letter before it.
      EXPECT_FALSE(g_unichar_ismark(g_utf8_get_char(out.data() + from))) << c.what;
    }
    // The pieces' characters add up to the case's figure: "long word" with n + 100 letters gives
    // 100, and n letter-plus-mark units are 2n characters, n of them past the bound.
    EXPECT_EQ(cut, c.cut) << c.what;
  }
}

}  // namespace
