// Break opportunities inside over-long unbroken words.
#include <gtest/gtest.h>

#include "docx2pdf/breaks.h"

using docx2pdf::BreakOpportunities;
using docx2pdf::kLongestUnbroken;

namespace {

const std::string kZwsp = "\xE2\x80\x8B";

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

std::string without(std::string s, const std::string& what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
  return s;
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(BreakOpportunities, OnlyOverLongUnbrokenStretchesGetThem) {
  const std::size_t n = kLongestUnbroken;
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::size_t inserted;
  } cases[] = {
      {"ordinary words", {repeat("word ", 400)}, 0},
      {"a word at the bound", {repeat("x", n)}, 0},
      {"one over the bound", {repeat("x", n + 1)}, 1},
      {"long word", {repeat("x", n + 100)}, 100},
      {"long word over runs", {repeat("x", n), repeat("y", 50)}, 50},
      {"a space restarts the count", {repeat("x", n), " ", repeat("y", n)}, 0},
      {"a picture restarts the count", {repeat("x", n), "", repeat("y", n)}, 0},
      {"ideographs break anyway", {repeat("\xE6\x97\xA5", 3 * n)}, 0},
      {"Thai breaks by dictionary", {repeat("\xE0\xB8\x81", 3 * n)}, 0},
      {"no break before a combining mark", {repeat("e\xCC\x81", n)}, n / 2},
      {"none around a joiner", {repeat("x", n), "\xE2\x80\x8D" "y"}, 0},
  };
  for (const auto& c : cases) {
    BreakOpportunities b;
    std::string out, in;
    for (const auto& p : c.pieces) {
      if (p.empty()) b.reset();
      b.append(out, p);
      in += p;
    }
    EXPECT_EQ(count(out, kZwsp), c.inserted) << c.what;
    EXPECT_EQ(without(out, kZwsp), in) << c.what << ": the text itself is unchanged";
  }
}

}  // namespace
