// Internal to layout: headers and footers laid out for a page, kept and reused
// when nothing in them changes from page to page.
#pragma once

#include <map>
#include <memory>

#include "docx2pdf/layout/layouter.h"

namespace docx2pdf::detail {

class HeaderFooterCache {
 public:
  HeaderFooterCache(const Document& doc, Layouter& layouter) : doc_(doc), layouter_(layouter) {}

  // The boxes of header or footer `index` at `width` for the page numbered
  // `page`: its blocks up to the first that starts below `max_height` (what
  // can show). Laid out once per width when it has no page field.
  std::shared_ptr<const BoxList> get(int index, double width, double max_height, int page);

 private:
  struct Key {
    int index;
    double width;
    bool operator<(const Key& o) const { return index != o.index ? index < o.index : width < o.width; }
  };
  const Document& doc_;
  Layouter& layouter_;
  std::map<Key, std::shared_ptr<const BoxList>> cache_;
  std::map<int, bool> dynamic_;  // index -> holds a PAGE or NUMPAGES field
};

}  // namespace docx2pdf::detail
