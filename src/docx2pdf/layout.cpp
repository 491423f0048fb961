/*
 * Lays out a parsed Document with Pango and paints it to a Cairo PDF stream. Layouter turns each
 * body block into a flat list of boxes (lines, spaces, breaks, table rows, rules) whose heights
 * are in points. Paginator walks the body one block at a time and stacks those boxes down columns
 * and pages, moving a y cursor against limit(), which shrinks as footnotes are reserved. Most
 * boxes are painted as soon as they are placed, but footnotes and footers are held until
 * finish_page closes the page. Table rows split across pages through RowBox::take, and
 * keep-with-next paragraphs wait in kept_ until the next block's first line can follow them.
 */
#include "docx2pdf/layout.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "docx2pdf/fonts.h"
#include "docx2pdf/images.h"

namespace docx2pdf {

namespace {

// Tolerance in points for fit tests, so that a box that fits exactly, give or take rounding, is
// not pushed onto the next column.
constexpr double kEps = 0.01;
// Step between default tab stops in points, counted from the text column's left edge; paragraph()
// converts it to layout coordinates by subtracting origin.
constexpr double kDefaultTab = 36.0;

// Deleter that lets unique_ptr own one GObject reference and drop it with g_object_unref.
template <class T>
struct GDeleter {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GDeleter<T>>;

// Only a six-character hex string is parsed; any other length keeps the r, g, b defaults, which
// are black. Example: "FF8000" gives v = 0xFF8000, so r = 1.0, g = 128/255 ≈ 0.502 and b = 0.
void set_rgb(cairo_t* cr, const std::string& hex, double r = 0, double g = 0, double b = 0) {
  if (hex.size() == 6) {
    unsigned v = static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16));
    r = ((v >> 16) & 0xFF) / 255.0;
    g = ((v >> 8) & 0xFF) / 255.0;
    b = (v & 0xFF) / 255.0;
  }
  cairo_set_source_rgb(cr, r, g, b);
}

// Record handed to a Pango shape attribute for one inline picture; LayoutRef::shapes owns it, and
// shape_renderer reads image from it when the line is drawn.
struct Shaped {
  const Image* image;
  bool placeholder;
};

// ---- boxes: the laid-out pieces that pagination stacks up ----------------

struct Painter {
  // Context and image cache that every Box::paint call receives, so boxes can draw pictures
  // through the shared cache.
  cairo_t* cr;
  ImageCache* images;
};

// Base of every piece pagination stacks. Space and Break boxes keep the empty paint; brk matters
// only for Break boxes. paint receives the box's top-left corner and the height to draw, which for
// rows is measured by the caller rather than read from height.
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

// Shared owner of one paragraph's PangoLayout and its Shaped records. Each LineBox of the
// paragraph holds a shared_ptr to it, so the layout and the data pointers in its shape attributes
// live until the last line box is destroyed.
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
  // One laid-out line of a paragraph, plus the shading and borders drawn around it.
  LineBox() : Box(Kind::Line) {}
  std::shared_ptr<LayoutRef> layout;
  // Holds its own reference, taken when the box is built and released in the destructor.
  PangoLayoutLine* line = nullptr;
  double x = 0;         // where the line's origin sits, relative to the box's left
  double baseline = 0;  // from the box's top
  std::string shading;
  double shade_x = 0, shade_w = 0;
  std::vector<int> notes;  // footnotes referred to on this line
  // Paragraph borders this line carries: top on the first line, bottom on the last.
  const ParaStyle* borders = nullptr;
  bool first_line = false, last_line = false;
  ~LineBox() override {
    if (line) pango_layout_line_unref(line);
  }
  // Shading is filled first so text and borders draw over it. Top and bottom borders are inset by
  // half their width so the stroke stays inside the height paragraph() added for it; left and
  // right borders go on every line, 4 points outside the shaded span, so stacked lines form one
  // unbroken edge.
  void paint(Painter& p, double x0, double y0, double) const override {
    if (!shading.empty()) {
      set_rgb(p.cr, shading);
      cairo_rectangle(p.cr, x0 + shade_x, y0, shade_w, height);
      cairo_fill(p.cr);
    }
    // Runs that carry a foreground attribute override this default black.
    cairo_set_source_rgb(p.cr, 0, 0, 0);
    cairo_move_to(p.cr, x0 + x, y0 + baseline);
    pango_cairo_show_layout_line(p.cr, line);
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
  // Horizontal separator, 144 points long unless set otherwise, stroked half-way down its height.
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

// Declared here because CellBox::content_height needs it before RowBox is complete.
double box_height(const Box& b);

// Content of one table cell: x is measured from the row's left edge, valign is 0 top, 1 middle or
// 2 bottom, and the pads are the table's cell margins.
struct CellBox {
  double x = 0, w = 0;
  BoxList boxes;
  std::string shading;
  int valign = 0;
  Border top, bottom, left, right;
  double pad_top = 0, pad_bottom = 0;
  // Nested rows count at their current natural height. Example: pads of 2 and 2 around two
  // 14-point lines give 32.
  double content_height() const {
    double h = pad_top + pad_bottom;
    for (const auto& b : boxes) h += box_height(*b);
    return h;
  }
};

void paint_boxes(Painter& p, const BoxList& boxes, double x, double y);

// Does nothing for a border that is not present; otherwise strokes one edge in the border's colour
// and width.
void stroke_border(cairo_t* cr, const Border& b, double x1, double y1, double x2, double y2) {
  if (!b.present()) return;
  set_rgb(cr, b.color);
  cairo_set_line_width(cr, b.width_pt);
  cairo_move_to(cr, x1, y1);
  cairo_line_to(cr, x2, y2);
  cairo_stroke(cr);
}

struct RowBox : Box {
  // One table row, or a piece of one after a split; cells hold their content boxes, and min_height
  // comes from the row's height setting.
  RowBox() : Box(Kind::Row) {}
  std::vector<CellBox> cells;
  double min_height = 0;
  bool exact = false;
  bool cant_split = false;
  // Lays out the table's header rows again, for the top of a continuation page.
  std::function<BoxList()> repeat_header;

  // An exact row always reports min_height, even when its content is taller; paint clips the
  // overflow. Example: cells of 30 and 50 with min_height 40 give 50, or 40 when exact.
  double natural() const {
    double h = 0;
    for (const auto& c : cells) h = std::max(h, c.content_height());
    if (exact) return min_height;
    return std::max(h, min_height);
  }
  // Three passes, all shading first, then content, then borders, so one cell's fill never covers
  // its neighbour's text or edge. Vertical offset example: h = 60 and content 40 give dy 10 for
  // middle and 20 for bottom; dy is clamped to 0 when content is taller than h.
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
      double dy = c.valign == 1 ? (h - ch) / 2 : c.valign == 2 ? (h - ch) : 0;
      dy = std::max(0.0, dy);
      cairo_save(cr);
      // Clipping keeps an exact row's overflowing content from spilling into the next row.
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
    // For each cell the piece copies geometry, shading and borders, then takes leading boxes while
    // the running total still fits. Example: avail 100, pads 5 and 5, lines of 30: used goes 10,
    // 40, 70, 100, so three lines move and a fourth would stop the loop.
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
      // The budget counts both pads, although the piece carries only pad_top; its pad_bottom stays
      // 0.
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
        // A nested row that does not fit whole is split recursively with the space left in this
        // cell. It is forced only while this cell has nothing yet, and if the split empties it, it
        // is removed.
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
        // With force and nothing moved, the first box goes over whole even if taller than avail,
        // so a row at the top of a region always shrinks and place_row cannot repeat the same
        // state.
        if (pc.boxes.empty() && force && !c.boxes.empty()) {
          pc.boxes.push_back(std::move(c.boxes.front()));
          c.boxes.erase(c.boxes.begin());
        }
        break;
      }
      if (!pc.boxes.empty()) {
        any = true;
        // A cell that gave up content starts its remainder without top padding.
        c.pad_top = 0;
      }
      // Leading spacing does not carry onto the next page.
      while (!c.boxes.empty() && c.boxes.front()->kind == Kind::Space) c.boxes.erase(c.boxes.begin());
      piece->cells.push_back(std::move(pc));
    }
    // nullptr tells place_row to try the next column rather than paint an empty piece.
    if (!any) return nullptr;
    return piece;
  }
  // True when every cell has handed over all its boxes, and also for a row with no cells.
  bool empty() const {
    for (const auto& c : cells) {
      if (!c.boxes.empty()) return false;
    }
    return true;
  }
};

// Rows are measured afresh because take() changes their content; other boxes report their stored
// height.
double box_height(const Box& b) {
  return b.kind == Box::Kind::Row ? static_cast<const RowBox&>(b).natural() : b.height;
}

// Stacks boxes downward from y, advancing by the same measure box_height uses, so painted
// positions match the heights pagination reserved.
void paint_boxes(Painter& p, const BoxList& boxes, double x, double y) {
  for (const auto& b : boxes) {
    double h = b->kind == Box::Kind::Row ? static_cast<const RowBox&>(*b).natural() : b->height;
    b->paint(p, x, y, h);
    y += h;
  }
}

// ---- laying out ----------------------------------------------------------

class Layouter {
 public:
  // Both contexts share one font map; paragraph() picks the right-to-left one for bidi paragraphs.
  explicit Layouter(ImageCache* images) : images_(images) {
    PangoFontMap* fm = font_map();
    ltr_ = make_context(fm, PANGO_DIRECTION_LTR);
    rtl_ = make_context(fm, PANGO_DIRECTION_RTL);
  }
  ~Layouter() {
    g_object_unref(ltr_);
    g_object_unref(rtl_);
  }

  BoxList blocks(const std::vector<Block>& blocks, double width, int depth, bool top, int page);
  BoxList paragraph(const Paragraph& p, double width, bool top, int page);
  // row_limit lets a repeated header lay out only the table's first header_rows rows.
  BoxList table(const Table& t, double width, int depth, int page, std::size_t row_limit = SIZE_MAX);

 private:
  ImageCache* images_;
  PangoContext* ltr_;
  PangoContext* rtl_;

  // pango-cairo calls this for each shape attribute while drawing. The current point is on the
  // baseline, and the logical rectangle built in paragraph() lies wholly above it, so the picture
  // fills the box from y - h down to y. Path mode and shapes without data are skipped.
  static void shape_renderer(cairo_t* cr, PangoAttrShape* attr, gboolean do_path, gpointer data) {
    if (do_path || !attr->data) return;
    auto* shaped = static_cast<Shaped*>(attr->data);
    double x, y;
    cairo_get_current_point(cr, &x, &y);
    double w = attr->logical_rect.width / static_cast<double>(PANGO_SCALE);
    double h = attr->logical_rect.height / static_cast<double>(PANGO_SCALE);
    static_cast<ImageCache*>(data)->paint(cr, *shaped->image, x, y - h, w, h);
  }

  // A resolution of 72 makes one Pango point equal one PDF user unit, matching the point-based
  // model.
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
    // images_ travels as the renderer's data pointer. Paginator declares images_ before layouter_,
    // so the cache is built first and destroyed last.
    pango_cairo_context_set_shape_renderer(ctx, shape_renderer, images_, nullptr);
    return ctx;
  }
};

// Sub- and superscript runs (vert nonzero) shrink to 65 percent, with at least 1 point. Example:
// 12-point superscript gives 7.8 points. The caller frees the description.
PangoFontDescription* font_for(const RunStyle& s) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, map_family(s.font).c_str());
  pango_font_description_set_weight(d, s.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d, s.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  double size = s.vert != 0 ? s.size_pt * 0.65 : s.size_pt;
  pango_font_description_set_absolute_size(d, std::max(1.0, size) * PANGO_SCALE);
  return d;
}

// Adds one attribute per set property over the byte range [start, end). Colours go from 8 to 16
// bits per channel by multiplying by 257, so 0xFF becomes 65535.
void add_style_attrs(PangoAttrList* list, const RunStyle& s, guint start, guint end) {
  auto add = [&](PangoAttribute* a) {
    a->start_index = start;
    a->end_index = end;
    pango_attr_list_insert(list, a);
  };
  PangoFontDescription* d = font_for(s);
  // The attribute keeps its own copy of the description, so freeing d right after is fine.
  add(pango_attr_font_desc_new(d));
  pango_font_description_free(d);
  if (s.color.size() == 6) {
    unsigned v = static_cast<unsigned>(std::strtoul(s.color.c_str(), nullptr, 16));
    add(pango_attr_foreground_new(static_cast<guint16>(((v >> 16) & 0xFF) * 257),
                                  static_cast<guint16>(((v >> 8) & 0xFF) * 257),
                                  static_cast<guint16>((v & 0xFF) * 257)));
  }
  if (s.highlight.size() == 6) {
    unsigned v = static_cast<unsigned>(std::strtoul(s.highlight.c_str(), nullptr, 16));
    add(pango_attr_background_new(static_cast<guint16>(((v >> 16) & 0xFF) * 257),
                                  static_cast<guint16>(((v >> 8) & 0xFF) * 257),
                                  static_cast<guint16>((v & 0xFF) * 257)));
  }
  if (s.underline) add(pango_attr_underline_new(s.underline == 2 ? PANGO_UNDERLINE_DOUBLE : PANGO_UNDERLINE_SINGLE));
  if (s.strike) add(pango_attr_strikethrough_new(TRUE));
  // Superscript rises by 35 percent of the nominal size and subscript drops by 14 percent; a
  // 10-point superscript rises 3.5 points.
  if (s.vert == 1) add(pango_attr_rise_new(static_cast<int>(s.size_pt * 0.35 * PANGO_SCALE)));
  if (s.vert == -1) add(pango_attr_rise_new(static_cast<int>(-s.size_pt * 0.14 * PANGO_SCALE)));
  // Full caps take precedence; small caps apply only when caps is off.
  if (s.caps) add(pango_attr_text_transform_new(PANGO_TEXT_TRANSFORM_UPPERCASE));
  else if (s.small_caps) add(pango_attr_variant_new(PANGO_VARIANT_SMALL_CAPS));
  if (s.letter_spacing != 0) add(pango_attr_letter_spacing_new(static_cast<int>(s.letter_spacing * PANGO_SCALE)));
}

// 0: Latin and the like, 1: complex script, 2: East Asian, -1: neutral (takes its neighbour's).
int script_class(unsigned cp) {
  // ASCII letters count as class 0, while ASCII digits, spaces and punctuation, the no-break space
  // and the 0x2000–0x206F range are neutral.
  if ((cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF)) return 1;
  if ((cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFF00 && cp <= 0xFFEF) || (cp >= 0x20000 && cp <= 0x2FFFF))
    return 2;
  if (cp < 0x80 && !std::isalpha(static_cast<int>(cp))) return -1;
  if (cp == 0xA0 || (cp >= 0x2000 && cp <= 0x206F)) return -1;
  return 0;
}

// Run attributes over text[start, end), with complex-script and East Asian
// stretches in their own fonts.
void add_run_attrs(PangoAttrList* list, const RunStyle& s, const std::string& text, guint start, guint end) {
  // Fast path: no script-specific font, size, weight or slant differs, so the whole range gets one
  // style.
  if (s.font_cs.empty() && s.font_ea.empty() && s.size_cs_pt == s.size_pt && s.bold_cs == s.bold && s.italic_cs == s.italic) {
    add_style_attrs(list, s, start, end);
    return;
  }
  guint seg_start = start;
  int seg_class = -1;
  // Closes the segment [seg_start, at). Complex-script segments take the cs font, size, bold and
  // italic; East Asian segments swap only the font.
  auto flush = [&](guint at) {
    if (at <= seg_start) return;
    RunStyle v = s;
    if (seg_class == 1) {
      if (!s.font_cs.empty()) v.font = s.font_cs;
      v.size_pt = s.size_cs_pt;
      v.bold = s.bold_cs;
      v.italic = s.italic_cs;
    } else if (seg_class == 2 && !s.font_ea.empty()) {
      v.font = s.font_ea;
    }
    add_style_attrs(list, v, seg_start, at);
    seg_start = at;
  };
  guint i = start;
  while (i < end) {
    // Decodes one UTF-8 sequence by its lead byte to get the code point; continuation bytes are
    // not checked. Example: bytes C3 A9 give ((0x03) << 6) | 0x29 = 0xE9. A lead byte too close to
    // end is read as a one-byte unit.
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned cp = c;
    guint len = 1;
    if (c >= 0xF0 && i + 3 < end + 0u) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < end + 0u) {
      cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < end + 0u) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      len = 2;
    }
    int k = script_class(cp);
    // Neutral characters never open a segment; they stay in the current one. Leading neutrals join
    // the first classified segment, because seg_start stays at start until a class is set.
    if (k >= 0 && k != seg_class) {
      if (seg_class >= 0) flush(i);
      seg_class = k;
    }
    i += len;
  }
  // A range of only neutral characters is styled as class 0.
  if (seg_class < 0) seg_class = 0;
  flush(end);
}

BoxList Layouter::paragraph(const Paragraph& p, double width, bool top, int page) {
  // Builds one PangoLayout for the whole paragraph, then emits a LineBox per layout line,
  // bracketed by optional Break and Space boxes. continues and joins_next mark a paragraph piece
  // that goes on from, or into, another piece, and they suppress the spacing and borders at that
  // joint.
  BoxList out;
  const ParaStyle& ps = p.style;
  // The page-break-before flag only has effect at top level; inside cells and notes blocks() drops
  // breaks anyway.
  if (top && ps.page_break_before && !p.continues) {
    auto b = std::make_unique<Box>(Box::Kind::Break);
    b->brk = BreakKind::Page;
    out.push_back(std::move(b));
  }
  if (!p.continues && ps.space_before > 0) {
    auto s = std::make_unique<Box>(Box::Kind::Space);
    s->height = ps.space_before;
    out.push_back(std::move(s));
  }

  double left = ps.ind_left, right = ps.ind_right;
  // In a right-to-left paragraph the two indents trade sides.
  if (ps.bidi) std::swap(left, right);
  double first = ps.ind_first;
  // A negative first-line indent moves the layout origin left so the first line can start there
  // while Pango indents the later lines. Example: left 36 and first -18 give origin 18; with width
  // 468 and right 0, lay_w is 450.
  double origin = left + std::min(first, 0.0);
  double lay_w = std::max(12.0, width - origin - right);

  std::string text;
  PangoAttrList* attrs = pango_attr_list_new();
  auto ref = std::make_shared<LayoutRef>(pango_layout_new(ps.bidi ? rtl_ : ltr_));
  // The list label, followed by a tab when label_tab is set, comes before the text, and only on
  // the paragraph's first piece.
  if (!p.label.empty() && !p.continues) {
    guint s = static_cast<guint>(text.size());
    text += p.label;
    if (p.label_tab) text += "\t";
    add_style_attrs(attrs, p.label_style, s, static_cast<guint>(text.size()));
  }
  // Byte offset at which each footnote reference starts, matched to line ranges after layout.
  std::vector<std::pair<guint, int>> note_at;
  for (const auto& in : p.inlines) {
    guint s = static_cast<guint>(text.size());
    if (in.note >= 0) note_at.emplace_back(s, in.note);
    if (in.kind == InlineKind::Text) {
      text += in.text;
    } else if (in.kind == InlineKind::PageNumber) {
      // The page number is fixed into the text at layout time from the page argument; values below
      // 1 print as 1.
      text += std::to_string(std::max(1, page));
    } else {
      text += "\xEF\xBF\xBC";  // U+FFFC stands in for the picture
      // Pictures are scaled down, keeping their aspect, to the layout width less one point and to
      // at most 700 points high. Example: 600 by 300 with lay_w 451 gives max_w 450, so 450 by
      // 225.
      double w = in.image->width_pt, h = in.image->height_pt;
      double max_w = std::max(12.0, lay_w - 1);
      if (w > max_w) {
        h *= max_w / w;
        w = max_w;
      }
      double max_h = 700;
      if (h > max_h) {
        w *= max_h / h;
        h = max_h;
      }
      auto* shaped = new Shaped{in.image.get(), in.kind == InlineKind::Placeholder};
      ref->shapes.push_back(shaped);
      // The rectangle sits above the baseline (y = -h), so the picture's bottom rests on the
      // baseline; ink and logical extents are the same.
      PangoRectangle rect{0, static_cast<int>(-h * PANGO_SCALE), static_cast<int>(w * PANGO_SCALE),
                          static_cast<int>(h * PANGO_SCALE)};
      PangoAttribute* a = pango_attr_shape_new_with_data(&rect, &rect, shaped, nullptr, nullptr);
      a->start_index = s;
      a->end_index = static_cast<guint>(text.size());
      pango_attr_list_insert(attrs, a);
      // Skips add_run_attrs, so the shape attribute alone sizes the placeholder character.
      continue;
    }
    add_run_attrs(attrs, in.style, text, s, static_cast<guint>(text.size()));
  }

  PangoLayout* layout = ref->layout;
  // The base font comes from the paragraph mark without vertical shift, so empty paragraphs and
  // unstyled gaps get a full-size line height.
  RunStyle mark = p.mark;
  mark.vert = 0;
  PangoFontDescription* base = font_for(mark);
  pango_layout_set_font_description(layout, base);
  pango_font_description_free(base);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
  pango_layout_set_width(layout, static_cast<int>(lay_w * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_auto_dir(layout, FALSE);
  // Pango treats a positive indent as a first-line indent and a negative one as a hanging indent
  // for the later lines.
  pango_layout_set_indent(layout, static_cast<int>((first < 0 ? first : first) * PANGO_SCALE));
  PangoAlignment align = PANGO_ALIGN_LEFT;
  int a = ps.align;
  // align 0 is start, 1 centre, 2 end and 3 justify; in right-to-left paragraphs start and end
  // swap, and justified text aligns its last line right.
  if (ps.bidi && (a == 0 || a == 2)) a = a == 0 ? 2 : 0;  // start/end follow the paragraph direction
  if (a == 1) align = PANGO_ALIGN_CENTER;
  if (a == 2) align = PANGO_ALIGN_RIGHT;
  if (ps.bidi && a == 3) align = PANGO_ALIGN_RIGHT;
  pango_layout_set_alignment(layout, align);
  pango_layout_set_justify(layout, a == 3);

  // Tab stops count from the text column's left edge; ours from the layout origin.
  std::vector<std::pair<double, PangoTabAlign>> stops;
  // Each stop is moved from column to layout coordinates; stops at or left of the origin, or past
  // the width plus one point, are dropped. Example: origin 18 and a stop at 72 give 54.
  for (const auto& t : ps.tabs) {
    double pos = t.pos_pt - origin;
    if (pos <= 0 || pos > lay_w + 1) continue;
    PangoTabAlign ta = t.align == 1 ? PANGO_TAB_CENTER : t.align == 2 ? PANGO_TAB_RIGHT
                       : t.align == 3 ? PANGO_TAB_DECIMAL : PANGO_TAB_LEFT;
    stops.emplace_back(pos, ta);
  }
  if (first < 0) stops.emplace_back(-first, PANGO_TAB_LEFT);  // hanging indent acts as a stop
  std::sort(stops.begin(), stops.end());
  // Default stops every kDefaultTab points start after the last explicit stop, with a total of at
  // most 200. Example: origin 0 and last stop 100 skip 36 and 72 and add 108, 144 and onward.
  double last = stops.empty() ? 0 : stops.back().first;
  for (double pos = kDefaultTab; pos - origin < lay_w && stops.size() < 200; pos += kDefaultTab) {
    if (pos - origin > last + 1) stops.emplace_back(pos - origin, PANGO_TAB_LEFT);
  }
  if (!stops.empty()) {
    // TRUE gives positions in device units, which at 72 dpi are points; each is rounded to a whole
    // point. Decimal stops align on '.'.
    PangoTabArray* tabs = pango_tab_array_new(static_cast<gint>(stops.size()), TRUE);
    for (std::size_t i = 0; i < stops.size(); ++i) {
      pango_tab_array_set_tab(tabs, static_cast<gint>(i), stops[i].second, static_cast<gint>(std::lround(stops[i].first)));
      if (stops[i].second == PANGO_TAB_DECIMAL) pango_tab_array_set_decimal_point(tabs, static_cast<gint>(i), '.');
    }
    pango_layout_set_tabs(layout, tabs);
    pango_tab_array_free(tabs);
  }

  // Ascent is measured from the top of the line's logical extent down to its baseline; descent is
  // the rest of the natural height.
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(it, nullptr, &logical);
    double ascent = (pango_layout_iter_get_baseline(it) - logical.y) / static_cast<double>(PANGO_SCALE);
    double nat = logical.height / static_cast<double>(PANGO_SCALE);
    double descent = nat - ascent;
    auto line = std::make_unique<LineBox>();
    line->layout = ref;
    line->line = pango_layout_line_ref(pango_layout_iter_get_line_readonly(it));
    // A footnote belongs to the line whose byte range holds the start of its reference.
    for (const auto& [at, note] : note_at) {
      if (static_cast<int>(at) >= line->line->start_index && static_cast<int>(at) < line->line->start_index + line->line->length)
        line->notes.push_back(note);
    }
    // The logical x offset carries Pango's alignment and indent for this line.
    line->x = origin + logical.x / static_cast<double>(PANGO_SCALE);
    switch (ps.line_rule) {
      case LineRule::Auto:
        line->height = nat * ps.line;
        line->baseline = ascent + (ps.line < 1 ? nat * (ps.line - 1) : 0);
        break;
      case LineRule::Exact:
        // Exact keeps the descent at the bottom of a fixed height, clamping the baseline at 0 when
        // the line is shorter than the descent.
        line->height = ps.line;
        line->baseline = std::max(0.0, ps.line - descent);
        break;
      case LineRule::AtLeast:
        // AtLeast grows only when the natural height exceeds the setting, again keeping the
        // descent at the bottom.
        line->height = std::max(nat, ps.line);
        line->baseline = line->height - descent;
        break;
    }
    // Shading and borders span the whole indented column whatever the text alignment.
    line->shade_x = left;
    line->shade_w = std::max(0.0, width - left - right);
    if (!ps.shading.empty()) line->shading = ps.shading;
    out.push_back(std::move(line));
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  bool bordered = ps.border_top.present() || ps.border_bottom.present() || ps.border_left.present() || ps.border_right.present();
  if (bordered) {
    // Borders sit a little away from the text, as in Word.
    LineBox* first_box = nullptr;
    // Every line points at the paragraph style for its side borders; the first and last lines
    // found are remembered for the top and bottom borders.
    LineBox* last_box = nullptr;
    for (auto& b : out) {
      if (b->kind != Box::Kind::Line) continue;
      auto* l = static_cast<LineBox*>(b.get());
      l->borders = &ps;
      if (!first_box) first_box = l;
      last_box = l;
    }
    // The top border adds its width plus 2 points above the first line, but only on the
    // paragraph's first piece.
    if (first_box && !p.continues && ps.border_top.present()) {
      first_box->first_line = true;
      first_box->height += ps.border_top.width_pt + 2;
      first_box->baseline += ps.border_top.width_pt + 2;
    }
    // The bottom border is drawn only when the paragraph neither joins the next piece nor ends in
    // a break.
    if (last_box && !p.joins_next && p.break_after == BreakKind::None && ps.border_bottom.present()) {
      last_box->last_line = true;
      last_box->height += ps.border_bottom.width_pt + 2;
    }
  }

  // A trailing break takes the place of space_after.
  if (p.break_after != BreakKind::None) {
    auto b = std::make_unique<Box>(Box::Kind::Break);
    b->brk = p.break_after;
    out.push_back(std::move(b));
  } else if (ps.space_after > 0 && !p.joins_next) {
    auto s = std::make_unique<Box>(Box::Kind::Space);
    s->height = ps.space_after;
    out.push_back(std::move(s));
  }
  return out;
}

BoxList Layouter::table(const Table& t, double width, int depth, int page, std::size_t row_limit) {
  // Builds the column grid, then one RowBox per row with its cells laid out at their final widths.
  BoxList out;
  if (t.rows.empty()) return out;
  std::vector<double> grid = t.grid_pt;
  // need is the widest row measured in grid columns, including grid_before, capped at 256.
  std::size_t need = 0;
  for (const auto& r : t.rows) {
    std::size_t n = static_cast<std::size_t>(r.grid_before);
    for (const auto& c : r.cells) n += static_cast<std::size_t>(c.grid_span);
    need = std::max(need, n);
  }
  need = std::min<std::size_t>(need, 256);
  double sum = 0;
  for (double g : grid) sum += g;
  if (grid.size() < need || sum <= 0) {
    // No usable grid: share what is missing out evenly.
    double rest = std::max(width - sum, width * 0.2);
    // Missing columns share what is left, but at least 20 percent of the width. Example: width 468
    // and two columns summing to 300 with need 4 give rest 168, so two columns of 84. A grid
    // summing to 0 becomes need equal columns.
    std::size_t missing = need > grid.size() ? need - grid.size() : 0;
    if (sum <= 0) {
      grid.assign(std::max<std::size_t>(need, 1), width / std::max<std::size_t>(need, 1));
    } else {
      for (std::size_t i = 0; i < missing; ++i) grid.push_back(rest / missing);
    }
    sum = 0;
    for (double g : grid) sum += g;
  }
  // Only shrinks: a grid summing to 600 on a 468-point width scales by 0.78.
  double scale = sum > width && sum > 0 ? width / sum : 1.0;
  for (auto& g : grid) g *= scale;
  double total = sum * scale;
  // align 1 centres, 2 right-aligns, anything else uses the indent. A left table that overflows is
  // pulled back left. Example: indent 50, total 450, width 468 give x0 = max(18, 0) = 18.
  double x0 = t.align == 1 ? (width - total) / 2 : t.align == 2 ? width - total : t.indent_pt;
  if (t.align == 0 && x0 + total > width) x0 = std::max(width - total, std::min(x0, 0.0));
  std::vector<double> colx(grid.size() + 1, x0);
  for (std::size_t i = 0; i < grid.size(); ++i) colx[i + 1] = colx[i] + grid[i];
  // In a right-to-left table a span is mirrored across the table's own extent: x' = 2·x0 + total -
  // x - w.
  auto mirror = [&](double x, double w) { return t.bidi ? (2 * x0 + total) - x - w : x; };

  // Grid column where each cell starts, to find vertical merges.
  std::vector<std::vector<int>> starts(t.rows.size());
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    int g = t.rows[r].grid_before;
    for (const auto& c : t.rows[r].cells) {
      starts[r].push_back(g);
      g += c.grid_span;
    }
  }
  // True when the row below has a cell starting at the same grid column whose vmerge is 2, the
  // value this code treats as a continuation.
  auto merge_continues_below = [&](std::size_t r, int gcol) {
    if (r + 1 >= t.rows.size()) return false;
    for (std::size_t i = 0; i < starts[r + 1].size(); ++i) {
      if (starts[r + 1][i] == gcol) return t.rows[r + 1].cells[i].vmerge == 2;
    }
    return false;
  };

  // Header rows are the leading run of rows flagged header; when every row is a header, none
  // repeat.
  std::size_t header_rows = 0;
  while (header_rows < t.rows.size() && t.rows[header_rows].header) ++header_rows;
  if (header_rows == t.rows.size()) header_rows = 0;
  for (std::size_t r = 0; r < t.rows.size() && r < row_limit; ++r) {
    const Row& row = t.rows[r];
    auto rb = std::make_unique<RowBox>();
    // Only top-level tables repeat headers. The closure keeps the Table by reference and this,
    // which stay alive for the whole of Paginator::run.
    if (header_rows > 0 && r >= header_rows && depth == 0) {
      rb->repeat_header = [this, &t, width, page, header_rows] { return table(t, width, 0, page, header_rows); };
    }
    rb->min_height = row.height_pt;
    // A row counts as exact only when its height is positive.
    rb->exact = row.height_exact && row.height_pt > 0;
    rb->cant_split = row.cant_split;
    for (std::size_t ci = 0; ci < row.cells.size(); ++ci) {
      const Cell& c = row.cells[ci];
      int g = starts[r][ci];
      // Cells starting past the grid are dropped, and spans are clipped to the last column.
      if (g >= static_cast<int>(grid.size())) break;
      int g_end = std::min<int>(g + c.grid_span, static_cast<int>(grid.size()));
      CellBox cb;
      cb.w = colx[static_cast<std::size_t>(g_end)] - colx[static_cast<std::size_t>(g)];
      cb.x = mirror(colx[static_cast<std::size_t>(g)], cb.w);
      cb.shading = c.shading;
      cb.valign = c.valign;
      cb.pad_top = t.cell_margin_top;
      cb.pad_bottom = t.cell_margin_bottom;
      // A cell is also the last column when it is the row's final cell, even if the grid is not
      // filled.
      bool first_col = g == 0, last_col = g_end >= static_cast<int>(grid.size()) || ci + 1 == row.cells.size();
      // Cell-level borders win; otherwise the outer edges take the table's outer borders and the
      // inner edges take the inside ones. Right-to-left tables swap left and right after this
      // choice.
      cb.top = c.top.value_or(r == 0 ? t.borders.top : t.borders.inside_h);
      cb.bottom = c.bottom.value_or(r + 1 == t.rows.size() ? t.borders.bottom : t.borders.inside_h);
      cb.left = c.left.value_or(first_col ? t.borders.left : t.borders.inside_v);
      cb.right = c.right.value_or(last_col ? t.borders.right : t.borders.inside_v);
      if (t.bidi) std::swap(cb.left, cb.right);
      // Merged cells lose the borders between them, and continuation cells get no content, only
      // their shading and borders.
      if (c.vmerge == 2) cb.top = Border{};
      if (c.vmerge != 0 && merge_continues_below(r, g)) cb.bottom = Border{};
      if (c.vmerge != 2) {
        // The inner width is at least 4 points, so very narrow cells still lay out.
        double inner = std::max(4.0, cb.w - t.cell_margin_left - t.cell_margin_right);
        BoxList content = blocks(c.blocks, inner, depth + 1, false, page);
        // Content is shifted right by the left cell margin in place, by moving lines, their
        // shading and nested cells. Rule boxes are dropped, and blocks() has already removed
        // breaks, since top is false.
        for (auto& b : content) {
          // Offset by the cell's left margin through a wrapper-free shift.
          if (b->kind == Box::Kind::Line) static_cast<LineBox&>(*b).x += t.cell_margin_left;
          if (b->kind == Box::Kind::Line) static_cast<LineBox&>(*b).shade_x += t.cell_margin_left;
          if (b->kind == Box::Kind::Row) {
            for (auto& nc : static_cast<RowBox&>(*b).cells) nc.x += t.cell_margin_left;
          }
          if (b->kind == Box::Kind::Rule) continue;
          cb.boxes.push_back(std::move(b));
        }
        // Trailing paragraph spacing inside a cell is dropped, like the last break.
        while (!cb.boxes.empty() && cb.boxes.back()->kind != Box::Kind::Line && cb.boxes.back()->kind != Box::Kind::Row)
          cb.boxes.pop_back();
      }
      rb->cells.push_back(std::move(cb));
    }
    // Stored for reference; pagination measures rows again through natural().
    rb->height = rb->natural();
    out.push_back(std::move(rb));
  }
  return out;
}

BoxList Layouter::blocks(const std::vector<Block>& blocks, double width, int depth, bool top, int page) {
  // Tables nested deeper than kMaxTableNesting produce no boxes. Break boxes survive only at top
  // level.
  BoxList out;
  for (const auto& b : blocks) {
    BoxList part;
    if (b.para) part = paragraph(*b.para, width, top, page);
    else if (b.table && depth < kMaxTableNesting) part = table(*b.table, width, depth, page);
    for (auto& x : part) {
      if (!top && x->kind == Box::Kind::Break) continue;
      out.push_back(std::move(x));
    }
  }
  return out;
}

// ---- pagination and painting ---------------------------------------------

cairo_status_t write_file(void* closure, const unsigned char* data, unsigned int length) {
  // Write callback for Cairo's PDF stream; a short write reports an error, which then shows up as
  // the surface status.
  return std::fwrite(data, 1, length, static_cast<std::FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                                  : CAIRO_STATUS_WRITE_ERROR;
}

class Paginator {
 public:
  Paginator(const Document& doc, std::FILE* out, int max_pages)
      : doc_(doc), max_pages_(max_pages), layouter_(&images_), note_done_(doc.notes.size(), false) {
    const Section& s0 = doc.sections.front();
    surface_ = cairo_pdf_surface_create_for_stream(write_file, out, s0.page_w, s0.page_h);
    cr_ = cairo_create(surface_);
    painter_ = Painter{cr_, &images_};
  }
  ~Paginator() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }

  common::Status run() {
    // Checked here because the constructor cannot return an error.
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
      return common::err(std::string("cannot create the PDF: ") + cairo_status_to_string(cairo_surface_status(surface_)));
    }
    for (const auto& b : doc_.body) {
      if (failed_) break;
      // Kept paragraphs are placed in their own section before the section changes.
      if (b.section != section_) {
        place_kept();
        begin_section(b.section);
      }
      // Each block is laid out alone, with the page number as it stands before placement; before
      // the first page that is 0, which prints as 1.
      BoxList boxes = layouter_.blocks({b}, col_w_, 0, true, page_count_);
      bool has_break = std::any_of(boxes.begin(), boxes.end(), [](const auto& x) { return x->kind == Box::Kind::Break; });
      // A keep-with-next paragraph without breaks is held back. The chain stays under half the
      // body height; for a body of 648 points that is 324.
      if (b.para && b.para->style.keep_next && !has_break) {
        double h = 0;
        for (const auto& x : boxes) h += box_height(*x);
        // A chain of kept paragraphs longer than half a page is placed as it comes.
        if (kept_h_ + h < (bottom_ - body_top_) / 2) {
          for (auto& x : boxes) kept_.push_back(std::move(x));
          kept_h_ += h;
          continue;
        }
      }
      // The next block's first line, or at most 24 points of a row, is measured with the kept
      // boxes. If they do not all fit and the cursor is below the region top, everything moves to
      // the next column together.
      if (!kept_.empty()) {
        double first = 0;
        for (const auto& x : boxes) {
          first += x->kind == Box::Kind::Row ? std::min(box_height(*x), 24.0) : box_height(*x);
          if (x->kind == Box::Kind::Line || x->kind == Box::Kind::Row) break;
        }
        if (page_open_ && y_ + kept_h_ + first > limit() + kEps && y_ > region_top_ + kEps) next_column();
        place_kept();
      }
      if (b.para && b.para->style.widow_control) place_paragraph(boxes);
      else
        for (auto& x : boxes) place(std::move(x));
    }
    place_kept();
    // An empty body still opens one page.
    if (section_ < 0) begin_section(0);
    // Endnotes, and any footnote whose reference never reached the body (one
    // in a header, say), close the document.
    bool rule = false;
    // Notes never placed follow the body once, after a 12-point gap and a rule no wider than the
    // column.
    for (std::size_t i = 0; i < doc_.notes.size() && !failed_; ++i) {
      if (note_done_[i]) continue;
      if (!rule) {
        auto gap = std::make_unique<Box>(Box::Kind::Space);
        gap->height = 12;
        place(std::move(gap));
        auto r = std::make_unique<RuleBox>();
        r->height = 8;
        r->width = std::min(144.0, col_w_);
        place(std::move(r));
        rule = true;
      }
      note_done_[i] = true;
      BoxList boxes = layouter_.blocks(doc_.notes[i], col_w_, 0, false, page_count_);
      for (auto& x : boxes) place(std::move(x));
    }
    // Paints the last page's footnotes and footer before the final show_page.
    finish_page();
    if (failed_) return common::err(error_);
    cairo_show_page(cr_);
    cairo_surface_finish(surface_);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
      return common::err(std::string("cannot write the PDF: ") + cairo_status_to_string(cairo_surface_status(surface_)));
    }
    return common::ok_status();
  }

 private:
  const Document& doc_;
  int max_pages_;
  ImageCache images_;
  Layouter layouter_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  Painter painter_{};
  bool failed_ = false;
  std::string error_;

  // Footnotes of the open page, painted above its bottom margin when it closes.
  std::vector<bool> note_done_;
  BoxList page_notes_;
  double notes_h_ = 0;
  static constexpr double kNoteRule = 10;

  // Bottom of the body area less the room already reserved for this page's footnotes.
  double limit() const { return bottom_ - notes_h_; }

  // Paragraphs kept with the next one, waiting for its first line.
  BoxList kept_;
  // Total height of the held boxes, checked against half the body height in run().
  double kept_h_ = 0;

  // Places every held box through the normal path, then clears the chain.
  void place_kept() {
    for (auto& x : kept_) place(std::move(x));
    kept_.clear();
    kept_h_ = 0;
  }

  // Places a paragraph's boxes keeping neither its first nor its last line
  // alone at a page or column edge.
  void place_paragraph(BoxList& boxes) {
    // Positions of the Line boxes, so the first, second, next-to-last and last lines can be found.
    std::vector<std::size_t> lines;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i]->kind == Box::Kind::Line) lines.push_back(i);
    }
    for (std::size_t i = 0; i < boxes.size() && !failed_; ++i) {
      // Only tested below the region top: at the top, moving would not help. A two-line paragraph
      // is checked only for an orphan.
      if (boxes[i]->kind == Box::Kind::Line && lines.size() >= 2 && page_open_ && y_ > region_top_ + kEps) {
        std::size_t k = static_cast<std::size_t>(std::find(lines.begin(), lines.end(), i) - lines.begin());
        double h0 = boxes[i]->height;
        // Example: limit 700, y 680 and 14-point lines: the first line ends at 694 and fits, the
        // second would end at 708, so the paragraph moves on. A widow moves the next-to-last line
        // so it goes with the last.
        bool orphan = k == 0 && y_ + h0 <= limit() + kEps && y_ + h0 + boxes[lines[1]]->height > limit() + kEps;
        bool widow = lines.size() >= 3 && k == lines.size() - 2 && y_ + h0 <= limit() + kEps &&
                     y_ + h0 + boxes[lines.back()]->height > limit() + kEps;
        if (orphan || widow) next_column();
      }
      place(std::move(boxes[i]));
    }
  }

  bool is_footnote(int i) const {
    // True for an index in range that is not flagged as an endnote and is not yet placed.
    auto n = static_cast<std::size_t>(i);
    return n < doc_.notes.size() && !(n < doc_.note_is_endnote.size() && doc_.note_is_endnote[n]) && !note_done_[n];
  }

  // Lays out the footnotes `refs` names that are not placed yet; returns the
  // height they add to the page, with the separator when they are its first.
  double note_boxes(const std::vector<int>& refs, BoxList& out, std::vector<int>& taken) {
    // taken keeps one note from being counted twice in a call. The 10-point separator band is
    // added only when the page has no notes yet.
    double h = 0;
    for (int r : refs) {
      if (!is_footnote(r) || std::find(taken.begin(), taken.end(), r) != taken.end()) continue;
      taken.push_back(r);
      BoxList boxes = layouter_.blocks(doc_.notes[static_cast<std::size_t>(r)], col_w_, 0, false, page_count_);
      for (auto& b : boxes) {
        if (b->kind == Box::Kind::Break) continue;
        h += box_height(*b);
        out.push_back(std::move(b));
      }
    }
    if (h > 0 && page_notes_.empty()) h += kNoteRule;
    return h;
  }

  void commit_notes(BoxList& boxes, const std::vector<int>& taken, double h) {
    // Notes are marked done only on commit, so when a line moves to the next column its notes are
    // laid out again there.
    for (int r : taken) note_done_[static_cast<std::size_t>(r)] = true;
    for (auto& b : boxes) page_notes_.push_back(std::move(b));
    notes_h_ += h;
  }

  // Walks nested rows too, so references inside cells reserve room.
  static void collect_refs(const BoxList& boxes, std::vector<int>& refs) {
    for (const auto& b : boxes) {
      if (b->kind == Box::Kind::Line) {
        const auto& l = static_cast<const LineBox&>(*b);
        refs.insert(refs.end(), l.notes.begin(), l.notes.end());
      } else if (b->kind == Box::Kind::Row) {
        for (const auto& c : static_cast<const RowBox&>(*b).cells) collect_refs(c.boxes, refs);
      }
    }
  }

  void flush_notes() {
    // Notes fill the band from bottom_ - notes_h_ down to bottom_; the separator, at most 144
    // points long, sits in the middle of the first kNoteRule points.
    if (page_notes_.empty()) return;
    double y = bottom_ - notes_h_;
    cairo_save(cr_);
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_set_line_width(cr_, 0.5);
    cairo_move_to(cr_, left_, y + kNoteRule / 2);
    cairo_line_to(cr_, left_ + std::min(144.0, col_w_), y + kNoteRule / 2);
    cairo_stroke(cr_);
    cairo_restore(cr_);
    paint_boxes(painter_, page_notes_, left_, y + kNoteRule);
    page_notes_.clear();
    notes_h_ = 0;
  }

  int section_ = -1;
  int page_count_ = 0;
  int section_first_page_ = 0;
  bool page_open_ = false;
  double page_w_ = 0, page_h_ = 0;
  double region_top_ = 0, y_ = 0, bottom_ = 0, body_top_ = 0;
  double region_low_ = 0;  // lowest point any column of the page reached
  int col_ = 0, cols_ = 1;
  double col_w_ = 0, col_space_ = 0, left_ = 0;

  // Before any section begins, the first section stands in.
  const Section& sec() const { return doc_.sections[static_cast<std::size_t>(std::max(section_, 0))]; }
  // Example: left 72, column width 200 and spacing 36 put column 1 at 308.
  double col_x() const { return left_ + col_ * (col_w_ + col_space_); }

  void set_columns() {
    // Example: text width 468, two columns and spacing 36 give 216 each. Columns narrower than 36
    // points fall back to one full-width column.
    const Section& s = sec();
    cols_ = s.columns;
    col_space_ = s.column_space;
    left_ = s.margin_left;
    double text_w = s.page_w - s.margin_left - s.margin_right;
    col_w_ = (text_w - (cols_ - 1) * col_space_) / cols_;
    if (col_w_ < 36) {
      cols_ = 1;
      col_w_ = text_w;
    }
    col_ = 0;
  }

  void begin_section(int s) {
    // start 1 or 4 with an unchanged page size continues on the open page. Otherwise a new page
    // opens, and a blank one follows when start 2 lands on an odd page or start 3 on an even one.
    bool had = page_open_;
    int prev = section_;
    section_ = s;
    const Section& ns = sec();
    bool same_size = prev >= 0 && std::fabs(doc_.sections[static_cast<std::size_t>(prev)].page_w - ns.page_w) < 1 &&
                     std::fabs(doc_.sections[static_cast<std::size_t>(prev)].page_h - ns.page_h) < 1;
    if (had && (ns.start == 1 || ns.start == 4) && same_size) {
      // The new section starts below everything placed so far on this page,
      // whichever column reached lowest.
      y_ = std::max(y_, region_low_);
      // Columns are reset and the new region starts at y_, so column breaks return here, not to
      // the page top.
      set_columns();
      region_top_ = y_;
      section_first_page_ = page_count_;
      return;
    }
    section_first_page_ = page_count_ + 1;
    set_columns();
    new_page();
    if ((ns.start == 2 && page_count_ % 2 == 1) || (ns.start == 3 && page_count_ % 2 == 0)) {
      section_first_page_ = page_count_ + 1;
      new_page();
    }
  }

  // Lays out a header or footer and paints it now, or for a footer keeps it
  // for the page's end so that text comes out in reading order.
  double paint_header_footer(int index, double y, bool at_bottom, double width) {
    // Out-of-range indexes mean no header or footer and add no height. Height is capped at a third
    // of the page. A footer is stored with its top at y - h, so its bottom sits at page_h -
    // footer_dist.
    if (index < 0 || index >= static_cast<int>(doc_.headers_footers.size())) return 0;
    BoxList boxes = layouter_.blocks(doc_.headers_footers[static_cast<std::size_t>(index)].blocks, width, 0, false, page_count_);
    double h = 0;
    for (const auto& b : boxes) h += box_height(*b);
    h = std::min(h, page_h_ / 3);
    double top = at_bottom ? y - h : y;
    if (at_bottom) {
      footer_ = std::move(boxes);
      footer_x_ = sec().margin_left;
      footer_y_ = top;
      return h;
    }
    cairo_save(cr_);
    paint_boxes(painter_, boxes, sec().margin_left, top);
    cairo_restore(cr_);
    return h;
  }

  // Only one stored footer exists, so each new_page must call finish_page before painting the next
  // one.
  BoxList footer_;
  double footer_x_ = 0, footer_y_ = 0;

  // Closes the open page's content: its footnotes, then its footer.
  void finish_page() {
    // Order matters: notes are painted against this page's bottom_ before new_page changes it.
    flush_notes();
    if (!footer_.empty()) {
      cairo_save(cr_);
      paint_boxes(painter_, footer_, footer_x_, footer_y_);
      cairo_restore(cr_);
      footer_.clear();
    }
  }

  void new_page() {
    // After a failure every later placement is a no-op, and run() returns the error.
    if (failed_) return;
    if (page_count_ >= max_pages_) {
      failed_ = true;
      error_ = "the document needs more than " + std::to_string(max_pages_) + " pages";
      return;
    }
    const Section& s = sec();
    finish_page();
    if (page_open_) cairo_show_page(cr_);
    // Cairo applies the new size to the page about to begin, so a section can change page size.
    cairo_pdf_surface_set_size(surface_, s.page_w, s.page_h);
    page_open_ = true;
    ++page_count_;
    page_w_ = s.page_w;
    page_h_ = s.page_h;
    set_columns();
    // kind 1 is a title page's first page, 2 is an even page when headers differ by parity, and 0
    // is the default slot.
    int kind = 0;
    bool first_of_section = page_count_ == section_first_page_;
    if (s.title_page && first_of_section) kind = 1;
    else if (doc_.even_and_odd && page_count_ % 2 == 0) kind = 2;
    double width = s.page_w - s.margin_left - s.margin_right;
    // A first-page slot left empty means an empty header, not the default one.
    int hidx = kind == 1 ? s.header[1] : kind == 2 ? s.header[2] : s.header[0];
    int fidx = kind == 1 ? s.footer[1] : kind == 2 ? s.footer[2] : s.footer[0];
    double hh = paint_header_footer(hidx, s.header_dist, false, width);
    double fh = paint_header_footer(fidx, s.page_h - s.footer_dist, true, width);
    // Example: margin 72, header at 36 and 48 high push the body top to 88. If the header and
    // footer leave less than 72 points, the plain margins are used instead.
    body_top_ = std::max(s.margin_top, hh > 0 ? s.header_dist + hh + 4 : 0.0);
    bottom_ = std::min(s.page_h - s.margin_bottom, fh > 0 ? s.page_h - s.footer_dist - fh - 4 : s.page_h);
    if (bottom_ - body_top_ < 72) {
      body_top_ = s.margin_top;
      bottom_ = s.page_h - s.margin_bottom;
    }
    region_top_ = body_top_;
    region_low_ = body_top_;
    y_ = body_top_;
  }

  void next_column() {
    // The lowest point any column reached is kept so a continuous section can start below it.
    region_low_ = std::max(region_low_, y_);
    if (col_ + 1 < cols_) {
      ++col_;
      y_ = region_top_;
    } else {
      new_page();
    }
  }

  void place(std::unique_ptr<Box> box) {
    if (failed_) return;
    // Pages open lazily, so a document whose first box is a break still gets a page first.
    if (!page_open_) begin_section(std::max(section_, 0));
    switch (box->kind) {
      case Box::Kind::Break:
        if (box->brk == BreakKind::Column) next_column();
        else new_page();
        return;
      case Box::Kind::Space:
        // Space at the top of a region is dropped, and space that does not fit ends the column
        // without being carried over.
        if (y_ <= region_top_ + kEps) return;
        if (y_ + box->height > limit()) {
          next_column();
          return;
        }
        y_ += box->height;
        return;
      case Box::Kind::Row:
        place_row(static_cast<RowBox&>(*box));
        return;
      default: {
        std::vector<int> refs;
        // A line reserves its footnotes with it; at the region top it is placed even when line and
        // notes overflow.
        if (box->kind == Box::Kind::Line) refs = static_cast<const LineBox&>(*box).notes;
        BoxList notes;
        std::vector<int> taken;
        double extra = refs.empty() ? 0 : note_boxes(refs, notes, taken);
        if (y_ + box->height + extra > limit() + kEps && y_ > region_top_ + kEps) {
          next_column();
          notes.clear();
          taken.clear();
          // The notes are laid out again because the separator depends on whether the new page
          // already has notes.
          extra = refs.empty() ? 0 : note_boxes(refs, notes, taken);
        }
        if (failed_) return;
        box->paint(painter_, col_x(), y_, box->height);
        y_ += box->height;
        commit_notes(notes, taken, extra);
      }
    }
  }

  // Paints a row (or a piece of one) and reserves room for its footnotes.
  void paint_row(RowBox& row, double h) {
    // References from every cell, including nested rows, reserve footnote room together with the
    // row.
    std::vector<int> refs;
    for (const auto& c : row.cells) collect_refs(c.boxes, refs);
    BoxList notes;
    std::vector<int> taken;
    double extra = refs.empty() ? 0 : note_boxes(refs, notes, taken);
    row.paint(painter_, col_x(), y_, h);
    commit_notes(notes, taken, extra);
  }

  // At the top of a page or column a continuing table first repeats its header rows.
  void repeat_header(const RowBox& row) {
    // Repeats only at a region top, and only when the header is at most a third of the room left,
    // so a tall header cannot fill every page.
    if (!row.repeat_header || y_ > region_top_ + kEps) return;
    BoxList header = row.repeat_header();
    double h = 0;
    for (const auto& b : header) h += box_height(*b);
    if (h > (limit() - region_top_) / 3) return;
    for (auto& b : header) {
      double bh = box_height(*b);
      b->paint(painter_, col_x(), y_, bh);
      y_ += bh;
    }
  }

  void place_row(RowBox& row) {
    // Each pass paints the row whole, moves on, or paints one piece and loops with the remainder;
    // the guard bounds the passes.
    for (int guard = 0; guard < 100000 && !failed_; ++guard) {
      repeat_header(row);
      double h = row.natural();
      double avail = limit() - y_;
      if (h <= avail + kEps) {
        paint_row(row, h);
        y_ += h;
        return;
      }
      bool at_top = y_ <= region_top_ + kEps;
      if (!at_top && (row.cant_split || row.exact)) {
        next_column();
        continue;
      }
      // Example: at the top with avail 200 and a 500-point row, take(200, true) moves about 200
      // points of content, and the rest goes on in the next column.
      std::unique_ptr<RowBox> piece = row.exact ? nullptr : row.take(avail, at_top);
      if (!piece) {
        if (!at_top) {
          next_column();
          continue;
        }
        // An exact-height row taller than the page: draw what fits.
        paint_row(row, std::min(h, avail));
        // The row is drawn clipped to the room left, and the cursor advances only by that much.
        y_ += std::min(h, avail);
        return;
      }
      double ph = piece->natural();
      paint_row(*piece, ph);
      if (row.empty()) {
        y_ += ph;
        return;
      }
      // The remainder's minimum shrinks by what was painted. Example: minimum 300 and a 200-point
      // piece leave 100.
      row.min_height = std::max(0.0, row.min_height - ph);
      next_column();
    }
  }
};

}  // namespace

common::Status render_pdf(const Document& doc, std::FILE* out, int max_pages) {
  // Checked first because Paginator's constructor reads the first section.
  if (doc.sections.empty()) return common::err("the document has no section");
  Paginator p(doc, out, max_pages);
  return p.run();
}

}  // namespace docx2pdf
