// Internal to layout: where the glyphs of one shaped line sit, read from its
// runs, for alignment, justification and tab leaders.
#pragma once

#include <pango/pango.h>

#include <cstring>
#include <vector>

namespace docx2pdf::detail {

inline bool ends_with_at(const char* text, int end, int start, const char* utf8) {
  int n = static_cast<int>(std::strlen(utf8));
  return end - n >= start && std::memcmp(text + end - n, utf8, static_cast<std::size_t>(n)) == 0;
}

// Where the glyphs of one line sit, from its runs in visual order (Pango
// units, from the line's origin).
struct LineGeometry {
  int content_end = 0;  // byte index: the white space after it ends the line and takes no room
  int left = 0, right = 0;  // visual extent of the content
  bool any = false;
  int spaces = 0;  // stretchable spaces in the content
  bool has_tab = false;
  struct Tab {
    int index, from, to;
  };
  std::vector<Tab> tabs;
};

inline LineGeometry measure(PangoLayoutLine* pl, const char* text) {
  LineGeometry g;
  int start = pl->start_index;
  int end = pl->start_index + pl->length;
  while (end > start) {
    if (text[end - 1] == ' ') --end;
    else if (ends_with_at(text, end, start, "\u2028") || ends_with_at(text, end, start, "\u200B")) end -= 3;
    else break;
  }
  g.content_end = end;
  int x = 0;
  for (GSList* r = pl->runs; r; r = r->next) {
    auto* run = static_cast<PangoGlyphItem*>(r->data);
    for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
      int idx = run->item->offset + run->glyphs->log_clusters[i];
      int w = run->glyphs->glyphs[i].geometry.width;
      if (idx < g.content_end) {
        if (!g.any) g.left = x;
        g.left = std::min(g.left, x);
        g.right = std::max(g.right, x + w);
        g.any = true;
        if (text[idx] == ' ') ++g.spaces;
      }
      if (text[idx] == '\t') {
        g.has_tab = true;
        g.tabs.push_back({idx, x, x + w});
      }
      x += w;
    }
  }
  if (!g.any) g.left = g.right = 0;
  return g;
}

}  // namespace docx2pdf::detail
