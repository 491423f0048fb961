// Internal to layout: the footnote area at the foot of the open page, and
// which notes have been placed.
#pragma once

#include <vector>

#include "docx2pdf/layout/layouter.h"

namespace docx2pdf::detail {

// Footnotes laid out for a line or row, not yet committed to the page.
struct PendingNotes {
  BoxList boxes;
  std::vector<int> notes;
  double height = 0;  // what they add to the page, separator included
};

class FootnoteArea {
 public:
  static constexpr double kRule = 10;  // the separator's band

  FootnoteArea(const Document& doc, Layouter& layouter) : doc_(doc), layouter_(layouter), placed_(doc.notes.size(), false) {}

  // Lays out the footnotes among `refs` that are neither placed nor pending.
  PendingNotes prepare(const std::vector<int>& refs, double width, int page);
  void commit(PendingNotes&& notes);
  // Height the open page's footnotes take, separator included.
  double height() const { return height_; }
  // Emits the open page's footnotes above `bottom` and empties the area.
  void emit(Page& page, double x, double bottom, double rule_width);

  bool placed(std::size_t note) const { return placed_[note]; }
  void mark_placed(std::size_t note) { placed_[note] = true; }

 private:
  bool is_open_footnote(int i) const;
  const Document& doc_;
  Layouter& layouter_;
  std::vector<bool> placed_;
  BoxList boxes_;
  double height_ = 0;
};

// Footnote references of the lines in `boxes`, table cells included.
void collect_note_refs(const BoxList& boxes, std::vector<int>& refs);

}  // namespace docx2pdf::detail
