// Internal to layout: the Pango layouter that turns paragraphs and tables of
// the model into boxes of a given width.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "docx2pdf/layout/boxes.h"
#include "docx2pdf/read/model.h"

typedef struct _PangoContext PangoContext;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoLayoutLine PangoLayoutLine;

namespace docx2pdf::detail {

inline constexpr double kDefaultTab = 36.0;  // Word's default tab stops: every half inch

// Vertical metrics of a font, in points: above and below the baseline, and
// the line gap its designer asks for.
struct FontMetrics {
  double ascent = 0, descent = 0, gap = 0;
};

struct LineGeometry;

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
  // A drawing's or chart's items at w x h (its own size scaled), from its top left.
  std::shared_ptr<const std::vector<Item>> artwork(const Image& image, double w, double h, int page);
  // A chart's artwork at w x h.
  std::shared_ptr<Drawing> chart_drawing(const Chart& chart, double w, double h);
  // How wide `text` is in `style`, on one line, in points.
  double text_width(const std::string& text, const RunStyle& style);

 private:
  // A paragraph in stages: its runs to attributed text, shaping, line
  // breaking, then the lines placed.
  struct Measure;
  struct Runs;
  struct Stop;
  struct Extent {
    double ascent = 0, descent = 0;  // points above and below the baseline
  };
  void collect_runs(const Paragraph& p, const Measure& m, int page, Runs& runs);
  FontMetrics shape(const Paragraph& p, Runs& runs, PangoLayout* layout);
  std::vector<Stop> tab_stops(const ParaStyle& ps, Measure& m) const;
  std::vector<Stop> break_lines(const ParaStyle& ps, Measure& m, PangoLayout* layout) const;
  void place_lines(const Paragraph& p, const Measure& m, const Runs& runs, const std::vector<Stop>& stops,
                   const FontMetrics& mark, const std::shared_ptr<PangoLayout>& layout, int page, BoxList& out);
  Extent line_extent(PangoLayoutLine* pl, const Runs& runs, const FontMetrics& mark, bool last_line);
  std::vector<LineBox::Annotation> ruby_over(PangoLayoutLine* pl, const Runs& runs, bool rtl, Extent& e);
  double align_line(const Paragraph& p, PangoLayoutLine* pl, std::string_view chars, double room, bool last_line,
                    LineGeometry& g) const;
  void space_line(const ParaStyle& ps, const Extent& e, LineBox& line) const;
  static void add_borders(const Paragraph& p, BoxList& out);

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
