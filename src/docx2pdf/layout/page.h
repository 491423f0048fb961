// The page tree: what layout produces and the PDF writer paints. A page is a
// list of items at fixed positions (points, origin at the page's top left),
// in reading order, which is also the order they are painted in.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "docx2pdf/read/model.h"

typedef struct _PangoLayout PangoLayout;
typedef struct _PangoLayoutLine PangoLayoutLine;

namespace docx2pdf {

struct Rgb {
  double r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// "RRGGBB" as a colour; `fallback` for anything else (empty means automatic).
Rgb rgb_from_hex(const std::string& hex, Rgb fallback = {});

// One line of a paragraph's Pango layout, shaped and broken; the layout stays
// alive as long as any of its lines does.
class ShapedLine {
 public:
  ShapedLine(std::shared_ptr<PangoLayout> layout, PangoLayoutLine* line);
  ~ShapedLine();
  ShapedLine(const ShapedLine&) = delete;
  ShapedLine& operator=(const ShapedLine&) = delete;
  PangoLayoutLine* line() const { return line_; }
  // The characters of the line (break opportunities we inserted left out).
  std::string text() const;
  // Where its content starts and ends, in points from the origin, leaving out
  // the white space that ends the line.
  double content_left() const;
  double content_right() const;

 private:
  std::shared_ptr<PangoLayout> layout_;
  PangoLayoutLine* line_;
};

// Text: a shaped line whose origin (left end of its baseline) is at x, baseline.
struct TextItem {
  double x = 0, baseline = 0;
  std::shared_ptr<const ShapedLine> line;
  double angle = 0;  // radians, clockwise from the x axis, around the origin
};

struct FillItem {
  double x = 0, y = 0, w = 0, h = 0;
  Rgb color;
};

enum class StrokeStyle { Solid, Dashed };

struct StrokeItem {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double width = 0.5;
  Rgb color;
  StrokeStyle style = StrokeStyle::Solid;
};

// A filled outline: the points, from (x, y), joined in order and closed.
struct ShapeItem {
  double x = 0, y = 0;
  std::vector<std::pair<double, double>> points;
  Rgb color;
};

// A filled disc: one dot of a dotted tab leader.
struct DotItem {
  double x = 0, y = 0, radius = 0.6;
  Rgb color;
};

// A picture drawn into the box; one the writer cannot decode is a placeholder.
struct PictureItem {
  double x = 0, y = 0, w = 0, h = 0;
  const Image* image = nullptr;
};

// Items up to the matching UnclipItem are clipped to the box.
struct ClipItem {
  double x = 0, y = 0, w = 0, h = 0;
};
struct UnclipItem {};

using Item = std::variant<TextItem, FillItem, StrokeItem, DotItem, PictureItem, ClipItem, UnclipItem, ShapeItem>;

// The item moved by (dx, dy).
Item translated(const Item& item, double dx, double dy);

struct Page {
  double width = 612, height = 792;
  int number = 0;  // what a PAGE field on it shows
  std::vector<Item> items;
};

}  // namespace docx2pdf
