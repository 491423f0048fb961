/*
 * Footnote handling for each page runs in three steps: collect_note_refs gathers the note numbers
 * cited by lines and table cells, prepare lays out the open footnotes among them without marking
 * anything, and commit moves them into the page's area and marks them placed. emit then draws the
 * separator and the notes above the page bottom and empties the area, while the placed marks stay
 * for the rest of the document.
 */
#include "docx2pdf/layout/footnotes.h"

#include <algorithm>

namespace docx2pdf::detail {

// Open means in range, not flagged as an endnote (a note past the end of note_is_endnote counts as
// a footnote), and not yet placed.
bool FootnoteArea::is_open_footnote(int i) const {
  auto n = static_cast<std::size_t>(i);
  return i >= 0 && n < doc_.notes.size() && !(n < doc_.note_is_endnote.size() && doc_.note_is_endnote[n]) && !placed_[n];
}

PendingNotes FootnoteArea::prepare(const std::vector<int>& refs, double width, int page) {
  PendingNotes out;
  for (int r : refs) {
    // Only repeats within this call's `refs` are skipped; notes prepared by an earlier call that
    // were never committed are laid out again.
    if (!is_open_footnote(r) || std::find(out.notes.begin(), out.notes.end(), r) != out.notes.end()) continue;
    out.notes.push_back(r);
    BoxList boxes = layouter_.blocks(doc_.notes[static_cast<std::size_t>(r)], width, 0, false, page);
    for (auto& b : boxes) {
      if (b->kind == Box::Kind::Break) continue;
      out.height += box_height(*b);
      out.boxes.push_back(std::move(b));
    }
  }
  // The separator's band counts only for the page's first notes: notes of 12 and 20 points on an
  // empty area give 42.
  if (out.height > 0 && boxes_.empty()) out.height += kRule;
  return out;
}

void FootnoteArea::commit(PendingNotes&& notes) {
  for (int r : notes.notes) placed_[static_cast<std::size_t>(r)] = true;
  for (auto& b : notes.boxes) boxes_.push_back(std::move(b));
  height_ += notes.height;
}

void FootnoteArea::emit(Page& page, double x, double bottom, double rule_width) {
  if (boxes_.empty()) return;
  // With bottom 720 and height 42 the area starts at 678, the rule at 683 and the notes at 688.
  double y = bottom - height_;
  page.items.push_back(StrokeItem{x, y + kRule / 2, x + rule_width, y + kRule / 2, 0.5, {}, StrokeStyle::Solid});
  emit_boxes(page, boxes_, x, y + kRule);
  boxes_.clear();
  height_ = 0;
}

// Appends to `refs` without clearing it and descends into the cells of table rows.
void collect_note_refs(const BoxList& boxes, std::vector<int>& refs) {
  for (const auto& b : boxes) {
    if (b->kind == Box::Kind::Line) {
      const auto& l = static_cast<const LineBox&>(*b);
      refs.insert(refs.end(), l.notes.begin(), l.notes.end());
    } else if (b->kind == Box::Kind::Row) {
      for (const auto& c : static_cast<const RowBox&>(*b).cells) collect_note_refs(c.boxes, refs);
    }
  }
}

}  // namespace docx2pdf::detail
