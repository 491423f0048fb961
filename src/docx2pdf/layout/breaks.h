// Line breaking inside very long unbroken words: Pango's line breaker takes
// time quadratic in the length of a text item that has no break opportunity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace docx2pdf {

// A stretch of more characters than this without a break opportunity is cut
// into pieces of kPieceLength characters, each shaped as an item of its own,
// so that breaking it into lines costs time linear in its length.
inline constexpr std::size_t kLongestUnbroken = 256;
inline constexpr std::size_t kPieceLength = 64;

// Appends text to a paragraph's layout text unchanged and notes where the
// over-long unbroken stretches in it are cut (never before a combining mark
// or beside a joiner). The count runs on across appends, as a word may span
// runs.
class BreakOpportunities {
 public:
  void append(std::string& out, std::string_view text);
  // An object (picture) between runs is a break opportunity.
  void reset() {
    unbroken_ = 0;
    open_ = false;
  }
  // Byte ranges of the text, in order; the pieces of one stretch adjoin.
  const std::vector<std::pair<std::size_t, std::size_t>>& pieces() const { return pieces_; }

 private:
  std::size_t unbroken_ = 0;
  char32_t last_ = 0;
  bool open_ = false;          // the last piece goes on with the next character
  std::size_t piece_chars_ = 0;  // characters in the last piece
  std::vector<std::pair<std::size_t, std::size_t>> pieces_;
};

// Byte offsets of the slashes in `text` that a line must not break after:
// word processors keep "and/or" and a web address's path together, where the
// Unicode line-break rules would allow a break after each slash. A slash
// before white space or at the end is left alone.
std::vector<std::size_t> unbreakable_slashes(std::string_view text);

}  // namespace docx2pdf
