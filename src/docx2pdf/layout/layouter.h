// Internal to layout: the Pango layouter that turns paragraphs and tables of
// the model into boxes of a given width.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "docx2pdf/layout/boxes.h"
#include "docx2pdf/read/model.h"

typedef struct _PangoContext PangoContext;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoFontDescription PangoFontDescription;

namespace docx2pdf::detail {

inline constexpr double kDefaultTab = 36.0;  // Word's default tab stops: every half inch

// Vertical metrics of a font, in points: above and below the baseline, and
// the line gap its designer asks for.
struct FontMetrics {
  double ascent = 0, descent = 0, gap = 0;
};

class Layouter {
 public:
  explicit Layouter(PangoFontMap* fm);
  ~Layouter();
  Layouter(const Layouter&) = delete;
  Layouter& operator=(const Layouter&) = delete;

  int page_count = 0;                   // what NUMPAGES shows; 0 while unknown
  std::string page_format = "decimal";  // how PAGE shows the page number
  double default_tab = kDefaultTab;     // the document's default tab stop interval
  bool expand_line_break_lines = true;  // Document::expand_line_break_lines
  bool table_outdent = true;            // Document::compat_mode < 15
  double line_pitch = 0;                // the body's document grid (Section::line_pitch); 0 none
  double margin_room = 0;               // how far a body table may reach past the text width: the margins

  // `top`: blocks of the body, where page and column breaks count; `page`: the
  // number PAGE fields show.
  BoxList blocks(const std::vector<Block>& blocks, double width, int depth, bool top, int page);
  BoxList paragraph(const Paragraph& p, double width, bool top, int page);
  BoxList table(const Table& t, double width, int depth, int page, std::size_t row_limit = SIZE_MAX);
  // A drawing's items at w x h (its own size scaled), from its top left.
  std::shared_ptr<const std::vector<Item>> artwork(const Image& image, double w, double h, int page);

 private:
  void spread_merges(const Table& t, const std::vector<std::vector<int>>& starts, BoxList& rows) const;
  bool on_grid_ = false;  // laying out body text, where the document grid holds
  bool in_body_ = false;  // laying out the body, whose tables may reach into the margins
  PangoFontMap* font_map_;
  PangoContext* ltr_;
  PangoContext* rtl_;
  std::map<std::string, FontMetrics> metrics_;  // by font description
  FontMetrics metrics_of(const PangoFontDescription* desc);
};

}  // namespace docx2pdf::detail
