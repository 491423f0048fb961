// Internal to the renderer: the boxes layout produces (lines, table rows,
// spacing, breaks) and the Pango layouter that makes them from the model.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "docx2pdf/fonts.h"
#include "docx2pdf/images.h"
#include "docx2pdf/model.h"

namespace docx2pdf::detail {

inline constexpr double kEps = 0.01;
inline constexpr double kDefaultTab = 36.0;  // Word's default tab stops: every half inch

inline void set_rgb(cairo_t* cr, const std::string& hex, double r = 0, double g = 0, double b = 0) {
  if (hex.size() == 6) {
    unsigned v = static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16));
    r = ((v >> 16) & 0xFF) / 255.0;
    g = ((v >> 8) & 0xFF) / 255.0;
    b = (v & 0xFF) / 255.0;
  }
  cairo_set_source_rgb(cr, r, g, b);
}

// The picture behind a U+FFFC shape in a paragraph's text.
struct Shaped {
  const Image* image;
};

// ---- boxes: the laid-out pieces that pagination stacks up ----------------

struct Painter {
  cairo_t* cr;
  ImageCache* images;
};

struct Box {
  enum class Kind { Line, Space, Break, Row, Rule };
  explicit Box(Kind k) : kind(k) {}
  virtual ~Box() = default;
  virtual void paint(Painter&, double /*x*/, double /*y*/, double /*h*/) const {}
  Kind kind;
  double height = 0;
  BreakKind brk = BreakKind::None;
};

using BoxList = std::vector<std::unique_ptr<Box>>;

// A paragraph's Pango layout and the picture shapes its attributes point at,
// shared by the paragraph's lines and freed with the last of them.
struct LayoutRef {
  PangoLayout* layout;
  std::vector<Shaped*> shapes;
  explicit LayoutRef(PangoLayout* l) : layout(l) {}
  ~LayoutRef() {
    g_object_unref(layout);
    for (auto* s : shapes) delete s;
  }
};

struct LineBox : Box {
  LineBox() : Box(Kind::Line) {}
  std::shared_ptr<LayoutRef> layout;
  PangoLayoutLine* line = nullptr;
  double x = 0;         // where the line's origin sits, relative to the box's left
  double baseline = 0;  // from the box's top
  std::string shading;
  double shade_x = 0, shade_w = 0;
  std::vector<int> notes;  // footnotes referred to on this line
  // Paragraph borders this line carries: top on the first line, bottom on the last.
  // Tab leaders on this line: x from, x to (relative to the box) and the kind.
  struct LeaderSpan {
    double from, to;
    Leader kind;
  };
  std::vector<LeaderSpan> leaders;
  const ParaStyle* borders = nullptr;
  bool first_line = false, last_line = false;
  ~LineBox() override {
    if (line) pango_layout_line_unref(line);
  }
  void paint(Painter& p, double x0, double y0, double) const override {
    if (!shading.empty()) {
      set_rgb(p.cr, shading);
      cairo_rectangle(p.cr, x0 + shade_x, y0, shade_w, height);
      cairo_fill(p.cr);
    }
    cairo_set_source_rgb(p.cr, 0, 0, 0);
    cairo_move_to(p.cr, x0 + x, y0 + baseline);
    pango_cairo_show_layout_line(p.cr, line);
    for (const auto& l : leaders) {
      cairo_set_source_rgb(p.cr, 0, 0, 0);
      if (l.kind == Leader::Dot) {
        for (double dx = l.from + 2; dx < l.to - 2; dx += 3) {
          cairo_arc(p.cr, x0 + dx, y0 + baseline - 0.7, 0.6, 0, 2 * std::numbers::pi);
          cairo_fill(p.cr);
        }
      } else {
        double y = l.kind == Leader::Underscore ? y0 + baseline + 1 : y0 + baseline - 3;
        cairo_set_line_width(p.cr, 0.5);
        if (l.kind == Leader::Hyphen) {
          double dash[] = {2.0, 1.5};
          cairo_set_dash(p.cr, dash, 2, 0);
        }
        cairo_move_to(p.cr, x0 + l.from + 1, y);
        cairo_line_to(p.cr, x0 + l.to - 1, y);
        cairo_stroke(p.cr);
        cairo_set_dash(p.cr, nullptr, 0, 0);
      }
    }
    if (borders) {
      const ParaStyle& b = *borders;
      double l = x0 + shade_x, r = x0 + shade_x + shade_w;
      auto edge = [&](const Border& e, double x1, double y1, double x2, double y2) {
        if (!e.present()) return;
        set_rgb(p.cr, e.color);
        cairo_set_line_width(p.cr, e.width_pt);
        cairo_move_to(p.cr, x1, y1);
        cairo_line_to(p.cr, x2, y2);
        cairo_stroke(p.cr);
      };
      if (first_line) edge(b.border_top, l, y0 + b.border_top.width_pt / 2, r, y0 + b.border_top.width_pt / 2);
      if (last_line) edge(b.border_bottom, l, y0 + height - b.border_bottom.width_pt / 2, r, y0 + height - b.border_bottom.width_pt / 2);
      edge(b.border_left, l - 4, y0, l - 4, y0 + height);
      edge(b.border_right, r + 4, y0, r + 4, y0 + height);
    }
  }
};

struct RuleBox : Box {
  RuleBox() : Box(Kind::Rule) {}
  double width = 144;
  void paint(Painter& p, double x0, double y0, double) const override {
    cairo_set_source_rgb(p.cr, 0, 0, 0);
    cairo_set_line_width(p.cr, 0.5);
    cairo_move_to(p.cr, x0, y0 + height / 2);
    cairo_line_to(p.cr, x0 + width, y0 + height / 2);
    cairo_stroke(p.cr);
  }
};

double box_height(const Box& b);

struct CellBox {
  double x = 0, w = 0;
  BoxList boxes;
  std::string shading;
  VAlign valign = VAlign::Top;
  Border top, bottom, left, right;
  double pad_top = 0, pad_bottom = 0;
  double content_height() const {
    double h = pad_top + pad_bottom;
    for (const auto& b : boxes) h += box_height(*b);
    return h;
  }
};

void paint_boxes(Painter& p, const BoxList& boxes, double x, double y);

inline void stroke_border(cairo_t* cr, const Border& b, double x1, double y1, double x2, double y2) {
  if (!b.present()) return;
  set_rgb(cr, b.color);
  cairo_set_line_width(cr, b.width_pt);
  cairo_move_to(cr, x1, y1);
  cairo_line_to(cr, x2, y2);
  cairo_stroke(cr);
}

struct RowBox : Box {
  RowBox() : Box(Kind::Row) {}
  std::vector<CellBox> cells;
  double min_height = 0;
  bool exact = false;
  bool cant_split = false;
  // Lays out the table's header rows again, for the top of a continuation page.
  std::function<const BoxList&()> repeat_header;

  double natural() const {
    double h = 0;
    for (const auto& c : cells) h = std::max(h, c.content_height());
    if (exact) return min_height;
    return std::max(h, min_height);
  }
  void paint(Painter& p, double x0, double y0, double h) const override {
    cairo_t* cr = p.cr;
    for (const auto& c : cells) {
      if (!c.shading.empty()) {
        set_rgb(cr, c.shading);
        cairo_rectangle(cr, x0 + c.x, y0, c.w, h);
        cairo_fill(cr);
      }
    }
    for (const auto& c : cells) {
      double ch = c.content_height();
      double dy = c.valign == VAlign::Center ? (h - ch) / 2 : c.valign == VAlign::Bottom ? (h - ch) : 0;
      dy = std::max(0.0, dy);
      cairo_save(cr);
      if (exact) {
        cairo_rectangle(cr, x0 + c.x, y0, c.w, h);
        cairo_clip(cr);
      }
      paint_boxes(p, c.boxes, x0 + c.x, y0 + dy + c.pad_top);
      cairo_restore(cr);
    }
    for (const auto& c : cells) {
      double l = x0 + c.x, r = x0 + c.x + c.w;
      stroke_border(cr, c.top, l, y0, r, y0);
      stroke_border(cr, c.bottom, l, y0 + h, r, y0 + h);
      stroke_border(cr, c.left, l, y0, l, y0 + h);
      stroke_border(cr, c.right, r, y0, r, y0 + h);
    }
  }

  // Moves the content that fits in `avail` points into a new row piece; nested
  // rows split too. With `force`, each cell gives up at least its first box so
  // that content taller than a page still makes progress. Returns nullptr when
  // nothing moved.
  std::unique_ptr<RowBox> take(double avail, bool force) {
    auto piece = std::make_unique<RowBox>();
    bool any = false;
    for (auto& c : cells) {
      CellBox pc;
      pc.x = c.x;
      pc.w = c.w;
      pc.shading = c.shading;
      pc.top = c.top;
      pc.left = c.left;
      pc.right = c.right;
      pc.bottom = c.bottom;
      pc.pad_top = c.pad_top;
      double used = c.pad_top + c.pad_bottom;
      while (!c.boxes.empty()) {
        Box& b = *c.boxes.front();
        double h = box_height(b);
        if (used + h <= avail + kEps) {
          used += h;
          pc.boxes.push_back(std::move(c.boxes.front()));
          c.boxes.erase(c.boxes.begin());
          continue;
        }
        if (b.kind == Kind::Row) {
          auto& nested = static_cast<RowBox&>(b);
          if (!nested.cant_split && !nested.exact) {
            auto sub = nested.take(avail - used, force && pc.boxes.empty());
            if (sub) {
              sub->height = sub->natural();
              nested.height = nested.natural();
              pc.boxes.push_back(std::move(sub));
              if (nested.empty()) c.boxes.erase(c.boxes.begin());
            }
          }
        }
        if (pc.boxes.empty() && force && !c.boxes.empty()) {
          pc.boxes.push_back(std::move(c.boxes.front()));
          c.boxes.erase(c.boxes.begin());
        }
        break;
      }
      if (!pc.boxes.empty()) {
        any = true;
        c.pad_top = 0;
      }
      // Leading spacing does not carry onto the next page.
      while (!c.boxes.empty() && c.boxes.front()->kind == Kind::Space) c.boxes.erase(c.boxes.begin());
      piece->cells.push_back(std::move(pc));
    }
    if (!any) return nullptr;
    return piece;
  }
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

inline void paint_boxes(Painter& p, const BoxList& boxes, double x, double y) {
  for (const auto& b : boxes) {
    double h = b->kind == Box::Kind::Row ? static_cast<const RowBox&>(*b).natural() : b->height;
    b->paint(p, x, y, h);
    y += h;
  }
}

// ---- laying out ----------------------------------------------------------

class Layouter {
 public:
  Layouter(ImageCache* images, PangoFontMap* fm) : images_(images) {
    ltr_ = make_context(fm, PANGO_DIRECTION_LTR);
    rtl_ = make_context(fm, PANGO_DIRECTION_RTL);
  }
  ~Layouter() {
    g_object_unref(ltr_);
    g_object_unref(rtl_);
  }

  BoxList blocks(const std::vector<Block>& blocks, double width, int depth, bool top, int page);
  int page_count = 0;  // what NUMPAGES shows; 0 while unknown
  std::string page_format = "decimal";  // how PAGE shows the page number
  BoxList paragraph(const Paragraph& p, double width, bool top, int page);
  BoxList table(const Table& t, double width, int depth, int page, std::size_t row_limit = SIZE_MAX);

 private:
  ImageCache* images_;
  PangoContext* ltr_;
  PangoContext* rtl_;

  static void shape_renderer(cairo_t* cr, PangoAttrShape* attr, gboolean do_path, gpointer data) {
    if (do_path || !attr->data) return;
    auto* shaped = static_cast<Shaped*>(attr->data);
    double x, y;
    cairo_get_current_point(cr, &x, &y);
    double w = attr->logical_rect.width / static_cast<double>(PANGO_SCALE);
    double h = attr->logical_rect.height / static_cast<double>(PANGO_SCALE);
    static_cast<ImageCache*>(data)->paint(cr, *shaped->image, x, y - h, w, h);
  }

  PangoContext* make_context(PangoFontMap* fm, PangoDirection dir) {
    PangoContext* ctx = pango_font_map_create_context(fm);
    pango_cairo_context_set_resolution(ctx, 72.0);
    cairo_font_options_t* fo = cairo_font_options_create();
    // Unhinted metrics: layout must not depend on a device grid in a PDF.
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(ctx, fo);
    cairo_font_options_destroy(fo);
    pango_context_set_base_dir(ctx, dir);
    pango_cairo_context_set_shape_renderer(ctx, shape_renderer, images_, nullptr);
    return ctx;
  }
};

}  // namespace docx2pdf::detail
