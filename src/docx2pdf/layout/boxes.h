// Internal to layout: the boxes that paragraphs and tables are laid out into
// (lines, table rows, spacing, breaks) and that the flow stacks onto pages.
// A placed box emits page items; boxes never paint.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docx2pdf/read/model.h"
#include "docx2pdf/layout/page.h"

namespace docx2pdf::detail {

inline constexpr double kEps = 0.01;

struct Box {
  enum class Kind { Line, Space, Break, Row, Rule };
  explicit Box(Kind k) : kind(k) {}
  virtual ~Box() = default;
  // Adds the box's items to `page` with its top left at (x, y), `h` tall.
  virtual void emit(Page& /*page*/, double /*x*/, double /*y*/, double /*h*/) const {}
  Kind kind;
  double height = 0;
  BreakKind brk = BreakKind::None;
};

using BoxList = std::vector<std::unique_ptr<Box>>;

struct LineBox : Box {
  LineBox() : Box(Kind::Line) {}
  std::shared_ptr<const ShapedLine> line;
  double x = 0;         // where the line's origin sits, relative to the box's left
  double baseline = 0;  // from the box's top
  std::string shading;
  double shade_x = 0, shade_w = 0;
  std::vector<int> notes;  // footnotes referred to on this line
  // Pictures in the line: x from the line's origin, standing on the baseline.
  struct Picture {
    double dx, w, h;
    const Image* image;
    std::shared_ptr<const std::vector<Item>> art;  // a drawing's items, from its top left
  };
  std::vector<Picture> pictures;
  // Text set over the line (ruby): from the line's origin and baseline.
  struct Annotation {
    double dx, dy;
    std::shared_ptr<const ShapedLine> line;
  };
  std::vector<Annotation> annotations;
  // Tab leaders on this line: x from, x to (relative to the box) and the kind.
  struct LeaderSpan {
    double from, to;
    Leader kind;
  };
  std::vector<LeaderSpan> leaders;
  // Paragraph borders this line carries: top on the first line, bottom on the last.
  const ParaStyle* borders = nullptr;
  // Floats anchored in the paragraph, on its first line: placed with it.
  const std::vector<std::shared_ptr<Float>>* floats = nullptr;
  bool first_line = false, last_line = false;
  bool between_on_top = false;  // the first line of a paragraph that goes on in the box above

  void shift(double dx) {
    x += dx;
    shade_x += dx;
    for (auto& l : leaders) {
      l.from += dx;
      l.to += dx;
    }
  }
  void emit(Page& page, double x0, double y0, double h) const override;
};

// Space between paragraphs that share a bordered box: the box's sides go on
// through it.
struct BoxedSpace : Box {
  BoxedSpace() : Box(Kind::Space) {}
  const ParaStyle* borders = nullptr;
  double shade_x = 0, shade_w = 0;
  void emit(Page& page, double x0, double y0, double h) const override;
};

// The short rule above endnotes.
struct RuleBox : Box {
  RuleBox() : Box(Kind::Rule) {}
  double width = 144;
  void emit(Page& page, double x0, double y0, double) const override {
    page.items.push_back(StrokeItem{x0, y0 + height / 2, x0 + width, y0 + height / 2, 0.5, {}, StrokeStyle::Solid});
  }
};

double box_height(const Box& b);
// The four sides of the rectangle (x, y, w, h) drawn with `b`, when present.
void outline_rect(Page& page, double x, double y, double w, double h, const Border& b);
void emit_boxes(Page& page, const BoxList& boxes, double x, double y);

struct CellBox {
  double x = 0, w = 0;
  BoxList boxes;
  std::string shading;
  VAlign valign = VAlign::Top;
  Border top, bottom, left, right;
  double pad_top = 0, pad_bottom = 0;
  // With cell spacing the cell is a box of its own: its borders start below
  // the room above it and no border covers a neighbour's.
  double gap_top = 0, gap_bottom = 0;
  bool separate = false;
  bool bottom_inside = true;  // the bottom border lies in this row, not in the band of the row below
  // The first cell of a vertical merge spreads over the rows below it: their
  // height, which its content and its shading and borders reach into.
  double span_extra = 0;
  bool merged_below = false;  // continues a merge: its shading is the first cell's
  double content_height() const {
    double h = pad_top + pad_bottom;
    for (const auto& b : boxes) h += box_height(*b);
    return h;
  }
};

struct RowBox : Box {
  RowBox() : Box(Kind::Row) {}
  std::vector<CellBox> cells;
  double min_height = 0;
  bool exact = false;
  bool cant_split = false;
  // With cell spacing the cells do not meet the table's edge, so nothing
  // competes with the table's own borders: they frame the cells, the sides
  // on every row, the top above the first row and the bottom below the last.
  struct Frame {
    double x = 0, w = 0;
    Border top, bottom, left, right;
  };
  std::optional<Frame> frame;
  // Lays out the table's header rows again, for the top of a continuation page.
  std::function<const BoxList&()> repeat_header;

  double natural() const {
    double h = 0;
    for (const auto& c : cells) h = std::max(h, c.content_height() - c.span_extra);
    if (exact) return min_height;
    return std::max(h, min_height);
  }
  void emit(Page& page, double x0, double y0, double h) const override;

  // Moves the content that fits in `avail` points into a new row piece; nested
  // rows split too. With `force`, each cell gives up at least its first box so
  // that content taller than a page still makes progress. Returns nullptr when
  // nothing moved.
  std::unique_ptr<RowBox> take(double avail, bool force);
  bool empty() const {
    for (const auto& c : cells) {
      if (!c.boxes.empty()) return false;
    }
    return true;
  }
};

inline double box_height(const Box& b) {
  return b.kind == Box::Kind::Row ? static_cast<const RowBox&>(b).natural() : b.height;
}

}  // namespace docx2pdf::detail
