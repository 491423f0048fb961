#include "docx2pdf/layout/breaks.h"

#include <glib.h>

#include "common/text.h"

namespace docx2pdf {

namespace {

constexpr char32_t kZeroWidthSpace = 0x200B;
constexpr char32_t kZeroWidthJoiner = 0x200D;

// Characters after which (or before which) Pango's breaker already finds an
// opportunity: spaces, hyphens, ideographs; and scripts it breaks by dictionary.
bool breaks_here(char32_t cp) {
  if (common::is_white_space(cp) || cp == '-' || cp == kZeroWidthSpace || cp == 0x2010 || cp == 0x00AD) return true;
  if ((cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0x20000 && cp <= 0x3FFFF))
    return true;
  // Thai, Lao, Myanmar, Khmer.
  return (cp >= 0x0E00 && cp <= 0x0EFF) || (cp >= 0x1000 && cp <= 0x109F) || (cp >= 0x1780 && cp <= 0x17FF);
}

}  // namespace

void BreakOpportunities::append(std::string& out, std::string_view text) {
  // Most text has a space well within the bound: copy it as it is.
  std::size_t run = unbroken_;
  bool needed = false;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t') {
      run = 0;
    } else if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80 && ++run > kLongestUnbroken) {
      needed = true;
      break;
    }
  }
  if (!needed) {
    // Counting by spaces alone can only overstate the stretch, which is safe.
    // An open piece would have gone over the bound at once: a space ended it.
    unbroken_ = run;
    if (!text.empty()) {
      open_ = false;
      last_ = text.ends_with("\u200D") ? kZeroWidthJoiner : 0;
    }
    out.append(text);
    return;
  }
  for (char32_t cp : common::utf8_decode(text)) {
    if (breaks_here(cp)) {
      unbroken_ = 0;
      open_ = false;
    } else {
      if (unbroken_ >= kLongestUnbroken && (!open_ || piece_chars_ >= kPieceLength) && !g_unichar_ismark(cp) &&
          cp != kZeroWidthJoiner && last_ != kZeroWidthJoiner) {
        pieces_.emplace_back(out.size(), out.size());
        open_ = true;
        piece_chars_ = 0;
      }
      ++unbroken_;
    }
    common::utf8_append(out, cp);
    if (open_) {
      pieces_.back().second = out.size();
      ++piece_chars_;
    }
    last_ = cp;
  }
}

std::vector<std::size_t> unbreakable_slashes(std::string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t i = text.find('/'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('/', i + 1)) {
    // The next character decides; white space (ASCII or not) keeps its break.
    const char* next = text.data() + i + 1;
    gunichar cp = g_utf8_get_char_validated(next, static_cast<gssize>(text.size() - i - 1));
    if (cp == static_cast<gunichar>(-1) || cp == static_cast<gunichar>(-2)) continue;
    if (common::is_white_space(cp) || cp == kZeroWidthSpace || cp == 0x2028 || cp == '\t') continue;
    out.push_back(i);
  }
  return out;
}

}  // namespace docx2pdf
