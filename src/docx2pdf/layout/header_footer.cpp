/*
 * Lays out a header or footer's blocks for a page. A header or footer with no PAGE or NUMPAGES
 * field is laid out once per index and width and shared from then on, while one with such a field
 * is laid out afresh on every call with that page's number.
 */
#include "docx2pdf/layout/header_footer.h"

namespace docx2pdf::detail {

namespace {

// Looks through paragraph inlines and, recursively, the blocks of every table cell.
bool has_page_fields(const std::vector<Block>& blocks) {
  for (const auto& b : blocks) {
    if (b.para) {
      for (const auto& i : b.para->inlines) {
        if (i.kind == InlineKind::PageNumber || i.kind == InlineKind::PageCount) return true;
      }
    }
    if (b.table) {
      for (const auto& r : b.table->rows) {
        for (const auto& c : r.cells) {
          if (has_page_fields(c.blocks)) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<const BoxList> HeaderFooterCache::get(int index, double width, double max_height, int page) {
  const auto& blocks = doc_.headers_footers[static_cast<std::size_t>(index)].blocks;
  auto dyn = dynamic_.find(index);
  // The field check runs once per index and is remembered.
  if (dyn == dynamic_.end()) dyn = dynamic_.emplace(index, has_page_fields(blocks)).first;
  if (!dyn->second) {
    auto cached = cache_.find({index, width});
    if (cached != cache_.end()) return cached->second;
  }
  auto boxes = std::make_shared<BoxList>();
  double h = 0;
  for (const auto& b : blocks) {
    // A block still starts while the height so far is within the limit, so the block that crosses
    // it is kept: with a limit of 50 and blocks of 30, the third is dropped.
    if (h > max_height) break;
    BoxList part = layouter_.blocks({b}, width, 0, false, page);
    for (auto& x : part) {
      h += box_height(*x);
      boxes->push_back(std::move(x));
    }
  }
  if (!dyn->second) cache_[{index, width}] = boxes;
  return boxes;
}

}  // namespace docx2pdf::detail
