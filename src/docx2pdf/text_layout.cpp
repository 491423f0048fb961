// Paragraphs: runs to Pango attributes, tab stops, line metrics and the line
// boxes with their pictures, leaders and borders.
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "docx2pdf/breaks.h"
#include "docx2pdf/fonts.h"
#include "docx2pdf/layouter.h"

namespace docx2pdf::detail {

namespace {

// Returns a context the caller owns. At 72 dpi a point and a device unit coincide, so sizes and
// positions in this file are all in points.
PangoContext* make_context(PangoFontMap* fm, PangoDirection dir) {
  PangoContext* ctx = pango_font_map_create_context(fm);
  pango_cairo_context_set_resolution(ctx, 72.0);
  cairo_font_options_t* fo = cairo_font_options_create();
  // Unhinted metrics: layout must not depend on a device grid in a PDF.
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  // Outline hinting is off as well, so glyph shapes match the unhinted metrics.
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(ctx, fo);
  cairo_font_options_destroy(fo);
  // The base direction decides how Pango orders a paragraph's mixed-direction text; the Layouter
  // keeps one context for each direction.
  pango_context_set_base_dir(ctx, dir);
  // At 72 units to the inch Pango's default rounding snaps every advance to a
  // whole point: words come out up to 5% wide and cursive text falls apart.
  pango_context_set_round_glyph_positions(ctx, FALSE);
  return ctx;
}

// A picture in a paragraph's text: the U+FFFC at `index` stands for it.
struct Shape {
  // Byte offset of the U+FFFC in the paragraph text.
  guint index;
  const Image* image;
  // Size in points after scaling the picture to fit the line.
  double w, h;
};

// Returns a new description that the caller frees. Super- and subscript text is set at 65% of the
// run size, so 12pt becomes 7.8pt, and any size below 1pt is raised to 1pt.
PangoFontDescription* font_for(const RunStyle& s) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, map_family(s.font).c_str());
  pango_font_description_set_weight(d, s.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d, s.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  double size = s.vert != VertAlign::Baseline ? s.size_pt * 0.65 : s.size_pt;
  pango_font_description_set_absolute_size(d, std::max(1.0, size) * PANGO_SCALE);
  return d;
}

// Each attribute added here covers the byte range [start, end) of the layout text, and the list
// takes ownership of it.
void add_style_attrs(PangoAttrList* list, const RunStyle& s, guint start, guint end) {
  auto add = [&](PangoAttribute* a) {
    a->start_index = start;
    a->end_index = end;
    pango_attr_list_insert(list, a);
  };
  PangoFontDescription* d = font_for(s);
  add(pango_attr_font_desc_new(d));
  pango_font_description_free(d);
  if (s.color.size() == 6) {
    // A six-digit hex colour. Multiplying each 8-bit channel by 257 fills Pango's 16-bit range, so
    // "FF8000" gives 65535, 32896 and 0.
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
  if (s.underline != Underline::None)
    add(pango_attr_underline_new(s.underline == Underline::Double ? PANGO_UNDERLINE_DOUBLE : PANGO_UNDERLINE_SINGLE));
  if (s.strike) add(pango_attr_strikethrough_new(TRUE));
  // The rise is measured from the full run size: a 12pt superscript rises 4.2pt and a 12pt
  // subscript drops 1.68pt.
  if (s.vert == VertAlign::Superscript) add(pango_attr_rise_new(static_cast<int>(s.size_pt * 0.35 * PANGO_SCALE)));
  if (s.vert == VertAlign::Subscript) add(pango_attr_rise_new(static_cast<int>(-s.size_pt * 0.14 * PANGO_SCALE)));
  // Caps win over small caps when both are set.
  if (s.caps) add(pango_attr_text_transform_new(PANGO_TEXT_TRANSFORM_UPPERCASE));
  else if (s.small_caps) add(pango_attr_variant_new(PANGO_VARIANT_SMALL_CAPS));
  if (s.letter_spacing != 0) add(pango_attr_letter_spacing_new(static_cast<int>(s.letter_spacing * PANGO_SCALE)));
}

// 0: Latin and the like, 1: complex script, 2: East Asian, -1: neutral (takes its neighbour's).
int script_class(unsigned cp) {
  // Hebrew, Arabic and the other scripts in U+0590..U+08FF, plus their presentation forms, count
  // as complex script.
  if ((cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF)) return 1;
  if ((cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFF00 && cp <= 0xFFEF) || (cp >= 0x20000 && cp <= 0x2FFFF))
    return 2;
  // ASCII digits, spaces and punctuation, the no-break space and the General Punctuation block are
  // neutral.
  if (cp < 0x80 && !std::isalpha(static_cast<int>(cp))) return -1;
  if (cp == 0xA0 || (cp >= 0x2000 && cp <= 0x206F)) return -1;
  return 0;
}

// Run attributes over text[start, end), with complex-script and East Asian
// stretches in their own fonts.
void add_run_attrs(PangoAttrList* list, const RunStyle& s, const std::string& text, guint start, guint end) {
  // Fast path: with no separate complex-script or East Asian settings, the whole range takes one
  // set of attributes.
  if (s.font_cs.empty() && s.font_ea.empty() && s.size_cs_pt == s.size_pt && s.bold_cs == s.bold && s.italic_cs == s.italic) {
    add_style_attrs(list, s, start, end);
    return;
  }
  guint seg_start = start;
  // Stays -1 until the first non-neutral character. Neutral characters never open a segment, so
  // they join the open one, and leading neutrals join the first classed segment.
  int seg_class = -1;
  auto flush = [&](guint at) {
    if (at <= seg_start) return;
    RunStyle v = s;
    // Complex-script stretches take the cs size, bold and italic even when no cs font is set; East
    // Asian stretches change only the font.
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
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned cp = c;
    guint len = 1;
    // Decodes one UTF-8 sequence by its lead byte. A sequence that would run past end is taken as
    // a single byte, and so is a stray continuation byte.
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
    // A class change closes the open segment at i. In "ab אב" the space is neutral, so segment 0
    // covers "ab " and the Hebrew opens a class 1 segment.
    if (k >= 0 && k != seg_class) {
      if (seg_class >= 0) flush(i);
      seg_class = k;
    }
    i += len;
  }
  // Text that is all neutral is treated as Latin.
  if (seg_class < 0) seg_class = 0;
  flush(end);
}

// Tab leaders: each tab that ends at a stop with a leader gets its gap filled.
void add_leaders(const Paragraph& p, PangoLayout* layout, const std::string& text, double origin, BoxList& out) {
  // There is nothing to do unless some tab stop has a leader.
  bool any = false;
  for (const auto& t : p.style.tabs) any = any || t.leader != Leader::None;
  if (!any) return;
  // Only line boxes are collected, in layout order, so Pango's line number indexes this vector
  // even when space or break boxes come before them.
  std::vector<LineBox*> lines;
  for (auto& b : out) {
    if (b->kind == Box::Kind::Line) lines.push_back(static_cast<LineBox*>(b.get()));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\t') continue;
    PangoRectangle r;
    pango_layout_index_to_pos(layout, static_cast<int>(i), &r);
    // A tab's rectangle can have negative width in right-to-left text; min and max give its left
    // and right edges.
    double from = std::min(r.x, r.x + r.width) / static_cast<double>(PANGO_SCALE);
    double to = std::max(r.x, r.x + r.width) / static_cast<double>(PANGO_SCALE);
    // Gaps under 3pt get no leader.
    if (to - from < 3) continue;
    const TabStop* stop = nullptr;
    for (const auto& t : p.style.tabs) {
      double pos = t.pos_pt - origin;
      // The stop this tab reached: its gap ends there (left) or the text after it does (right, center).
      if (t.leader != Leader::None &&
          (std::fabs(pos - to) < 1.5 || (t.align != TabAlign::Left && pos >= to - 1.5 && pos <= to + 400))) {
        stop = &t;
        break;
      }
    }
    if (!stop) continue;
    int line_no = 0, x_pos = 0;
    pango_layout_index_to_line_x(layout, static_cast<int>(i), FALSE, &line_no, &x_pos);
    if (line_no < 0 || static_cast<std::size_t>(line_no) >= lines.size()) continue;
    // Leaders are stored in paragraph coordinates, so origin is added back.
    lines[static_cast<std::size_t>(line_no)]->leaders.push_back({origin + from, origin + to, stop->leader});
  }
}

}  // namespace

// Both contexts share the font map; paragraph picks one by the paragraph's bidi flag.
Layouter::Layouter(PangoFontMap* fm) : ltr_(make_context(fm, PANGO_DIRECTION_LTR)), rtl_(make_context(fm, PANGO_DIRECTION_RTL)) {}

// Releases the references that make_context returned.
Layouter::~Layouter() {
  g_object_unref(ltr_);
  g_object_unref(rtl_);
}

// Turns one paragraph into boxes: an optional page break and space before, one LineBox per Pango
// line, then a break or the space after. `width` is the column width, and box positions count from
// the column's left edge.
BoxList Layouter::paragraph(const Paragraph& p, double width, bool top, int page) {
  BoxList out;
  const ParaStyle& ps = p.style;
  // The page break before is emitted only when `top` is set and the paragraph is not a
  // continuation. Continuations also skip the space before, the label and the top border.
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
  // With bidi set, the two indents trade sides.
  if (ps.bidi) std::swap(left, right);
  double first = ps.ind_first;
  // A negative first-line indent moves the layout origin left: left 36 and first -18 give origin
  // 18, where the first line starts.
  double origin = left + std::min(first, 0.0);
  // The layout is never narrower than 12pt, however large the indents are.
  double lay_w = std::max(12.0, width - origin - right);

  std::string text;
  BreakOpportunities breaks;
  PangoAttrList* attrs = pango_attr_list_new();
  // Held by shared_ptr with g_object_unref as the deleter. Each ShapedLine is also built from this
  // handle, since its PangoLayoutLine belongs to the layout.
  std::shared_ptr<PangoLayout> layout_ref(pango_layout_new(ps.bidi ? rtl_ : ltr_), g_object_unref);
  std::vector<Shape> shapes;
  // The label and its optional tab come first in the text, in the label's own style.
  if (!p.label.empty() && !p.continues) {
    guint s = static_cast<guint>(text.size());
    breaks.append(text, p.label);
    if (p.label_tab) breaks.append(text, "\t");
    add_style_attrs(attrs, p.label_style, s, static_cast<guint>(text.size()));
  }
  // Byte offsets of note references, used to hand each note to the line that holds it.
  std::vector<std::pair<guint, int>> note_at;
  for (const auto& in : p.inlines) {
    guint s = static_cast<guint>(text.size());
    if (in.note >= 0) note_at.emplace_back(s, in.note);
    if (in.kind == InlineKind::Text) {
      breaks.append(text, in.text);
    } else if (in.kind == InlineKind::PageNumber) {
      // Page numbers are formatted here, once the page is known; a page of 0 or less shows as 1.
      breaks.append(text, format_number(std::max(1, page), page_format));
    } else if (in.kind == InlineKind::PageCount) {
      // page_count stays 0 until a counting pass sets it, and until then it shows as 1.
      breaks.append(text, std::to_string(std::max(1, page_count)));
    } else {
      breaks.reset();
      text += "\xEF\xBF\xBC";  // U+FFFC stands in for the picture
      double w = in.image->width_pt, h = in.image->height_pt;
      // The picture is scaled down to fit the line less 1pt, then to at most 700pt tall, keeping
      // its aspect ratio: 600x300 on a 451pt line becomes 450x225.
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
      shapes.push_back({s, in.image.get(), w, h});
      // The shape rectangle rises h above the baseline, so the picture stands on the baseline like
      // a tall glyph.
      PangoRectangle rect{0, static_cast<int>(-h * PANGO_SCALE), static_cast<int>(w * PANGO_SCALE),
                          static_cast<int>(h * PANGO_SCALE)};
      PangoAttribute* a = pango_attr_shape_new(&rect, &rect);
      a->start_index = s;
      a->end_index = static_cast<guint>(text.size());
      pango_attr_list_insert(attrs, a);
      continue;
    }
    add_run_attrs(attrs, in.style, text, s, static_cast<guint>(text.size()));
  }

  PangoLayout* layout = layout_ref.get();
  RunStyle mark = p.mark;
  // The paragraph mark's style, at baseline size, becomes the layout's default font, which sets
  // the metrics of any text that no run attribute covers.
  mark.vert = VertAlign::Baseline;
  PangoFontDescription* base = font_for(mark);
  pango_layout_set_font_description(layout, base);
  pango_font_description_free(base);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  pango_layout_set_attributes(layout, attrs);
  // The layout keeps its own reference to the list, so ours is released here.
  pango_attr_list_unref(attrs);
  pango_layout_set_width(layout, static_cast<int>(lay_w * PANGO_SCALE));
  // Wraps at word boundaries and falls back to characters when a single word is wider than the
  // line.
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_auto_dir(layout, FALSE);
  // Pango indents only the first line for a positive value and all other lines for a negative one.
  // With the origin above, left 36 and first -18 put the first line at 18 and the rest at 36.
  pango_layout_set_indent(layout, static_cast<int>((first < 0 ? first : first) * PANGO_SCALE));
  PangoAlignment align = PANGO_ALIGN_LEFT;
  Align a = ps.align;
  // Start and end follow the paragraph direction.
  if (ps.bidi && a == Align::Left) a = Align::Right;
  else if (ps.bidi && a == Align::Right) a = Align::Left;
  if (a == Align::Center) align = PANGO_ALIGN_CENTER;
  // Justified right-to-left text aligns right, so its last line sits at the start edge.
  if (a == Align::Right || (ps.bidi && a == Align::Justify)) align = PANGO_ALIGN_RIGHT;
  pango_layout_set_alignment(layout, align);
  pango_layout_set_justify(layout, a == Align::Justify);

  // Tab stops count from the text column's left edge; ours from the layout origin.
  std::vector<std::pair<double, PangoTabAlign>> stops;
  for (const auto& t : ps.tabs) {
    // Stop positions count from the column's left edge and are shifted to the layout origin. Stops
    // at or before the origin, or more than 1pt past the layout width, are dropped.
    double pos = t.pos_pt - origin;
    if (pos <= 0 || pos > lay_w + 1) continue;
    PangoTabAlign ta = t.align == TabAlign::Center    ? PANGO_TAB_CENTER
                       : t.align == TabAlign::Right   ? PANGO_TAB_RIGHT
                       : t.align == TabAlign::Decimal ? PANGO_TAB_DECIMAL
                                                      : PANGO_TAB_LEFT;
    stops.emplace_back(pos, ta);
  }
  // The hanging indent becomes a left stop, so a tab after a list label jumps to where the
  // following lines begin.
  if (first < 0) stops.emplace_back(-first, PANGO_TAB_LEFT);  // hanging indent acts as a stop
  std::sort(stops.begin(), stops.end());
  double last = stops.empty() ? 0 : stops.back().first;
  // Default stops every kDefaultTab from the column edge fill the rest of the line. They are added
  // only beyond the last explicit stop plus 1pt, and never past 200 stops in all.
  for (double pos = kDefaultTab; pos - origin < lay_w && stops.size() < 200; pos += kDefaultTab) {
    if (pos - origin > last + 1) stops.emplace_back(pos - origin, PANGO_TAB_LEFT);
  }
  if (!stops.empty()) {
    // TRUE means positions are in device units, which are points in these contexts; each position
    // is rounded to a whole point.
    PangoTabArray* tabs = pango_tab_array_new(static_cast<gint>(stops.size()), TRUE);
    for (std::size_t i = 0; i < stops.size(); ++i) {
      pango_tab_array_set_tab(tabs, static_cast<gint>(i), stops[i].second, static_cast<gint>(std::lround(stops[i].first)));
      if (stops[i].second == PANGO_TAB_DECIMAL) pango_tab_array_set_decimal_point(tabs, static_cast<gint>(i), '.');
    }
    pango_layout_set_tabs(layout, tabs);
    pango_tab_array_free(tabs);
  }

  // A Pango layout always has at least one line, even for empty text, so every paragraph yields a
  // LineBox.
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(it, nullptr, &logical);
    // Ascent is the baseline's distance below the top of the line's logical extents.
    double ascent = (pango_layout_iter_get_baseline(it) - logical.y) / static_cast<double>(PANGO_SCALE);
    double nat = logical.height / static_cast<double>(PANGO_SCALE);
    double descent = nat - ascent;
    // Single spacing is the fonts' full line height (ascent, descent and line
    // gap), as word processors have it; Pango's logical extents leave the gap
    // out. The gap goes above the text, where Word's taller ascent puts it.
    int font_height = 0;
    pango_layout_line_get_height(pango_layout_iter_get_line_readonly(it), &font_height);
    double full = font_height / static_cast<double>(PANGO_SCALE);
    // The gap is added only when the full height lies between the logical height and twice that
    // height. For example, nat 13.8 and full 16.1 raise the ascent by 2.3.
    if (full > nat && full < nat * 2) {
      ascent += full - nat;
      nat = full;
    }
    auto line = std::make_unique<LineBox>();
    PangoLayoutLine* pl = pango_layout_iter_get_line_readonly(it);
    line->line = std::make_shared<ShapedLine>(layout_ref, pl);
    auto in_line = [pl](guint at) {
      // A byte offset belongs to this line when it lies in [start_index, start_index + length).
      return static_cast<int>(at) >= pl->start_index && static_cast<int>(at) < pl->start_index + pl->length;
    };
    for (const auto& [at, note] : note_at) {
      if (in_line(at)) line->notes.push_back(note);
    }
    for (const auto& sh : shapes) {
      if (!in_line(sh.index)) continue;
      // The picture's left edge, whichever way the text around it runs.
      int lead = 0, trail = 0;
      // Leading and trailing edges swap in right-to-left runs, so the smaller x is the left edge,
      // measured from the line start.
      pango_layout_line_index_to_x(pl, static_cast<int>(sh.index), FALSE, &lead);
      pango_layout_line_index_to_x(pl, static_cast<int>(sh.index), TRUE, &trail);
      line->pictures.push_back({std::min(lead, trail) / static_cast<double>(PANGO_SCALE), sh.w, sh.h, sh.image});
    }
    // Pango's line x already includes alignment and indent; adding origin puts it in column
    // coordinates.
    line->x = origin + logical.x / static_cast<double>(PANGO_SCALE);
    switch (ps.line_rule) {
      case LineRule::Auto:
        line->height = nat * ps.line;
        line->baseline = ascent + (ps.line < 1 ? nat * (ps.line - 1) : 0);
        break;
      case LineRule::Exact:
        line->height = ps.line;
        line->baseline = std::max(0.0, ps.line - descent);
        break;
      case LineRule::AtLeast:
        line->height = std::max(nat, ps.line);
        line->baseline = line->height - descent;
        break;
    }
    // Shading spans the indented column, from left to width minus right, whatever the first-line
    // indent is.
    line->shade_x = left;
    line->shade_w = std::max(0.0, width - left - right);
    if (!ps.shading.empty()) line->shading = ps.shading;
    out.push_back(std::move(line));
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  add_leaders(p, layout, text, origin, out);
  // Each line points at the paragraph's style for its borders, so the paragraph must outlive the
  // boxes.
  bool bordered = ps.border_top.present() || ps.border_bottom.present() || ps.border_left.present() || ps.border_right.present();
  if (bordered) {
    // Borders sit a little away from the text, as in Word.
    LineBox* first_box = nullptr;
    LineBox* last_box = nullptr;
    for (auto& b : out) {
      if (b->kind != Box::Kind::Line) continue;
      auto* l = static_cast<LineBox*>(b.get());
      l->borders = &ps;
      if (!first_box) first_box = l;
      last_box = l;
    }
    // Room for the top border plus a 2pt gap goes on the first line and moves its text down; a 1pt
    // border adds 3pt.
    if (first_box && !p.continues && ps.border_top.present()) {
      first_box->first_line = true;
      first_box->height += ps.border_top.width_pt + 2;
      first_box->baseline += ps.border_top.width_pt + 2;
    }
    // The bottom border is drawn only where the paragraph really ends: it is not joined to the
    // next paragraph and has no break after it.
    if (last_box && !p.joins_next && p.break_after == BreakKind::None && ps.border_bottom.present()) {
      last_box->last_line = true;
      last_box->height += ps.border_bottom.width_pt + 2;
    }
  }

  // A break after the paragraph takes the place of its space after.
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


}  // namespace docx2pdf::detail
