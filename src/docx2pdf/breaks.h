// Line-break opportunities for text that has none: a very long unbroken word
// costs Pango's line breaker time quadratic in its length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace docx2pdf {

// A stretch of more characters than this without a break opportunity gets one
// at every later character boundary, so a line fills as with breaking anywhere.
inline constexpr std::size_t kLongestUnbroken = 256;

// Appends text to a paragraph's layout text, inserting U+200B ZERO WIDTH SPACE
// inside over-long unbroken stretches (never before a combining mark or around
// a joiner). The count runs on across appends, as a word may span runs.
class BreakOpportunities {
 public:
  void append(std::string& out, std::string_view text);
  // An object (picture) between runs is a break opportunity.
  void reset() { unbroken_ = 0; }

 private:
  std::size_t unbroken_ = 0;
  char32_t last_ = 0;
};

// Byte offsets of the slashes in `text` that a line must not break after:
// word processors keep "and/or" and a web address's path together, where the
// Unicode line-break rules would allow a break after each slash. A slash
// before white space or at the end is left alone.
std::vector<std::size_t> unbreakable_slashes(std::string_view text);

}  // namespace docx2pdf
