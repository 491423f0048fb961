// Paragraphs: runs to Pango attributes, tab stops, line metrics and the line
// boxes with their pictures, leaders and borders.
#include <hb.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <optional>
#include <string>

#include "docx2pdf/layout/breaks.h"
#include "docx2pdf/fonts.h"
#include "docx2pdf/layout/justify.h"
#include "docx2pdf/layout/layouter.h"
#include "docx2pdf/layout/line_geometry.h"

namespace docx2pdf::detail {

namespace {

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
  // Latin text is itemised as English whatever the locale; a context in the
  // same language lets fonts loaded for metrics and for text share one match.
  pango_context_set_language(ctx, pango_language_from_string("en"));
  // At 72 units to the inch Pango's default rounding snaps every advance to a
  // whole point: words come out up to 5% wide and cursive text falls apart.
  pango_context_set_round_glyph_positions(ctx, FALSE);
  return ctx;
}

// A picture in a paragraph's text: the U+FFFC at `index` stands for it.
struct Shape {
  guint index;
  const Image* image;
  double w, h;
};

PangoFontDescription* font_for(const RunStyle& s) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, map_family(s.font).c_str());
  pango_font_description_set_weight(d, s.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d, s.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  double size = s.vert != VertAlign::Baseline ? s.size_pt * 0.65 : s.size_pt;
  pango_font_description_set_absolute_size(d, std::max(1.0, size) * PANGO_SCALE);
  return d;
}

// The fonts a paragraph's text asks for, by byte range: a line's height comes
// from them, not from fonts that only lend glyphs they lack.
struct FontSpan {
  guint start, end;
  std::shared_ptr<PangoFontDescription> desc;
  bool kerned;  // the run asks for kerning at its size
};

thread_local std::vector<FontSpan>* g_spans = nullptr;  // the paragraph being built

void add_style_attrs(PangoAttrList* list, const RunStyle& s, guint start, guint end) {
  auto add = [&](PangoAttribute* a) {
    a->start_index = start;
    a->end_index = end;
    pango_attr_list_insert(list, a);
  };
  PangoFontDescription* d = font_for(s);
  add(pango_attr_font_desc_new(d));
  if (g_spans && end > start) {
    const bool kerned = s.kern_from_pt > 0 && s.size_pt >= s.kern_from_pt;
    g_spans->push_back({start, end, std::shared_ptr<PangoFontDescription>(pango_font_description_copy(d), pango_font_description_free), kerned});
  }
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
  if (s.underline != Underline::None)
    add(pango_attr_underline_new(s.underline == Underline::Double ? PANGO_UNDERLINE_DOUBLE : PANGO_UNDERLINE_SINGLE));
  if (s.strike) add(pango_attr_strikethrough_new(TRUE));
  if (s.vert == VertAlign::Superscript) add(pango_attr_rise_new(static_cast<int>(s.size_pt * 0.35 * PANGO_SCALE)));
  if (s.vert == VertAlign::Subscript) add(pango_attr_rise_new(static_cast<int>(-s.size_pt * 0.14 * PANGO_SCALE)));
  if (s.caps) add(pango_attr_text_transform_new(PANGO_TEXT_TRANSFORM_UPPERCASE));
  else if (s.small_caps) add(pango_attr_variant_new(PANGO_VARIANT_SMALL_CAPS));
  if (s.letter_spacing != 0) add(pango_attr_letter_spacing_new(static_cast<int>(s.letter_spacing * PANGO_SCALE)));
}

// 0: Latin and the like, 1: complex script, 2: East Asian, -1: neutral (takes its neighbour's).
int script_class(unsigned cp) {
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
RunStyle complex_script_style(const RunStyle& s) {
  RunStyle v = s;
  if (!s.font_cs.empty()) v.font = s.font_cs;
  v.size_pt = s.size_cs_pt;
  v.bold = s.bold_cs;
  v.italic = s.italic_cs;
  return v;
}

void add_run_attrs(PangoAttrList* list, const RunStyle& s, const std::string& text, guint start, guint end) {
  if (s.cs) {
    add_style_attrs(list, complex_script_style(s), start, end);
    return;
  }
  if (s.font_cs.empty() && s.font_ea.empty() && s.size_cs_pt == s.size_pt && s.bold_cs == s.bold && s.italic_cs == s.italic) {
    add_style_attrs(list, s, start, end);
    return;
  }
  guint seg_start = start;
  int seg_class = -1;
  auto flush = [&](guint at) {
    if (at <= seg_start) return;
    RunStyle v = seg_class == 1 ? complex_script_style(s) : s;
    if (seg_class == 2 && !s.font_ea.empty()) {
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
    if (k >= 0 && k != seg_class) {
      if (seg_class >= 0) flush(i);
      seg_class = k;
    }
    i += len;
  }
  if (seg_class < 0) seg_class = 0;
  flush(end);
}

// Characters between which East Asian text takes a little room from Latin
// text: ideographs, kana and hangul on one side (not their punctuation), and
// letters or digits of the alphabetic scripts on the other.
bool east_asian_letter(char32_t cp) {
  return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x20000 && cp <= 0x2FFFF);
}
enum class Side { Other, EastAsian, Letter, Digit };
Side side_of(char32_t cp) {
  if (east_asian_letter(cp)) return Side::EastAsian;
  if (cp < 0x2000 && g_unichar_isdigit(cp)) return Side::Digit;
  if (cp < 0x2000 && g_unichar_isalpha(cp) && script_class(cp) == 0) return Side::Letter;
  return Side::Other;
}

// The room, as a share of the font size: a fifth of an em.
constexpr double kEastAsianSpacing = 0.2;

// How far one kashida may lengthen a join, in ems of the paragraph's text:
// the low length a little, the medium one more; the high one has no limit.
constexpr double kLowKashida = 0.5;
constexpr double kMediumKashida = 1.5;

}  // namespace

Layouter::Layouter(PangoFontMap* fm)
    : font_map_(fm), ltr_(make_context(fm, PANGO_DIRECTION_LTR)), rtl_(make_context(fm, PANGO_DIRECTION_RTL)) {}

// The metrics of the first font fontconfig gives for the description: the
// one the text asks for, or its substitute.
FontMetrics Layouter::metrics_of(const PangoFontDescription* desc) {
  char* key_c = pango_font_description_to_string(desc);
  std::string key = key_c;
  g_free(key_c);
  auto it = metrics_.find(key);
  if (it != metrics_.end()) return it->second;
  FontMetrics m;
  if (PangoFont* font = pango_font_map_load_font(font_map_, ltr_, desc)) {
    // Straight from the font's extents: Pango's own metrics also lay out a
    // sample text in a context of their own, a second font match per size.
    hb_font_extents_t e{};
    if (hb_font_t* hb = pango_font_get_hb_font(font); hb && hb_font_get_h_extents(hb, &e)) {
      m.ascent = e.ascender / static_cast<double>(PANGO_SCALE);
      m.descent = -e.descender / static_cast<double>(PANGO_SCALE);
      m.gap = std::max(0.0, e.line_gap / static_cast<double>(PANGO_SCALE));
    }
    g_object_unref(font);
  }
  if (m.ascent + m.descent <= 0) {
    // No font at all: a plausible line rather than none.
    double size = pango_font_description_get_size(desc) / static_cast<double>(PANGO_SCALE);
    m.ascent = size * 0.9;
    m.descent = size * 0.25;
  }
  metrics_.emplace(key, m);
  return m;
}

Layouter::~Layouter() {
  g_object_unref(ltr_);
  g_object_unref(rtl_);
}


namespace {

double pt(int units) { return units / static_cast<double>(PANGO_SCALE); }

PangoTabAlign pango_tab(TabAlign a) {
  switch (a) {
    case TabAlign::Center: return PANGO_TAB_CENTER;
    case TabAlign::Right: return PANGO_TAB_RIGHT;
    case TabAlign::Decimal: return PANGO_TAB_DECIMAL;
    case TabAlign::Left: break;
  }
  return PANGO_TAB_LEFT;
}

// Space before or after a paragraph; with `boxed`, space inside a bordered box
// that goes on to the next paragraph, drawn with the box's sides.
std::unique_ptr<Box> spacing(double height, const ParaStyle* boxed, double width) {
  std::unique_ptr<Box> s;
  if (boxed) {
    auto b = std::make_unique<BoxedSpace>();
    b->borders = boxed;
    b->shade_x = boxed->bidi ? boxed->ind_right : boxed->ind_left;
    b->shade_w = std::max(0.0, width - boxed->ind_left - boxed->ind_right);
    s = std::move(b);
  } else {
    s = std::make_unique<Box>(Box::Kind::Space);
  }
  s->height = height;
  return s;
}

}  // namespace

// Where a paragraph's lines go across the column, from its start edge (the
// right one in a right-to-left paragraph): indents at both ends, and a first
// line that starts earlier (hanging) or later than the rest.
struct Layouter::Measure {
  bool rtl = false;
  double start = 0, end = 0, first = 0;
  double hanging = 0;
  double box_start = 0;  // where the layout box begins
  double align_w = 0;    // the room lines are aligned in
  double lay_w = 0;      // the layout box's width, which reaches the last tab stop
  double width = 0;      // the column's

  Measure(const ParaStyle& ps, double column)
      : rtl(ps.bidi), start(ps.ind_left), end(ps.ind_right), first(ps.ind_first), width(column) {
    hanging = std::max(0.0, -first);
    box_start = start - hanging;
    align_w = std::max(12.0, width - box_start - end);
    lay_w = align_w;
  }
};

// A paragraph's text as Pango takes it: the characters of its runs with their
// attributes, and what stands at places in it.
struct Layouter::Runs {
  struct RubySpan {
    guint start, end;
    const Ruby* ruby;
  };
  std::string text;
  PangoAttrList* attrs = pango_attr_list_new();  // handed to the layout when shaped
  std::vector<FontSpan> spans;                   // the fonts the text asks for; by start once shaped
  std::vector<Shape> shapes;                     // pictures
  std::vector<std::pair<guint, int>> note_at;    // note references
  std::vector<RubySpan> rubies;

  Runs() = default;
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;
  ~Runs() {
    if (attrs) pango_attr_list_unref(attrs);
  }
};

// A tab stop, from the layout box's start edge.
struct Layouter::Stop {
  double pos;
  PangoTabAlign align;
  Leader leader;
};

BoxList Layouter::paragraph(const Paragraph& p, double width, bool top, int page) {
  BoxList out;
  const ParaStyle& ps = p.style;
  if (top && ps.page_break_before && !p.continues) {
    auto b = std::make_unique<Box>(Box::Kind::Break);
    b->brk = BreakKind::Page;
    out.push_back(std::move(b));
  }
  if (!p.continues && ps.space_before > 0) {
    out.push_back(spacing(ps.space_before, p.box_goes_on_from_prev ? &ps : nullptr, width));
  }

  Measure m(ps, width);
  Runs runs;
  collect_runs(p, m, page, runs);
  std::shared_ptr<PangoLayout> layout(pango_layout_new(m.rtl ? rtl_ : ltr_), g_object_unref);
  const FontMetrics mark = shape(p, runs, layout.get());
  const std::vector<Stop> stops = break_lines(ps, m, layout.get());
  place_lines(p, m, runs, stops, mark, layout, page, out);

  add_borders(p, out);
  if (p.break_after != BreakKind::None) {
    auto b = std::make_unique<Box>(Box::Kind::Break);
    b->brk = p.break_after;
    out.push_back(std::move(b));
  } else if (ps.space_after > 0 && !p.joins_next) {
    out.push_back(spacing(ps.space_after, p.box_goes_on ? &ps : nullptr, width));
  }
  return out;
}

// The paragraph's text and attributes: its list label, its runs (with the room
// between East Asian and Latin text, and fields as their values), pictures as
// shapes, and the attributes that steer line breaking.
void Layouter::collect_runs(const Paragraph& p, const Measure& m, int page, Runs& runs) {
  const ParaStyle& ps = p.style;
  std::string& text = runs.text;
  PangoAttrList* attrs = runs.attrs;
  BreakOpportunities breaks;
  g_spans = &runs.spans;
  struct Unset {
    ~Unset() { g_spans = nullptr; }
  } unset;
  if (!p.label.empty() && !p.continues) {
    guint s = static_cast<guint>(text.size());
    breaks.append(text, p.label);
    if (p.label_tab) breaks.append(text, "\t");
    add_style_attrs(attrs, p.label_style, s, static_cast<guint>(text.size()));
  }
  for (const auto& in : p.inlines) {
    guint s = static_cast<guint>(text.size());
    struct Track {
      const Inline& in;
      const std::string& text;
      std::vector<Runs::RubySpan>& rubies;
      guint s;
      ~Track() {
        if (!in.ruby) return;
        guint e = static_cast<guint>(text.size());
        if (!rubies.empty() && rubies.back().ruby == in.ruby.get() && rubies.back().end == s) rubies.back().end = e;
        else rubies.push_back({s, e, in.ruby.get()});
      }
    } track{in, text, runs.rubies, s};
    if (in.note >= 0) runs.note_at.emplace_back(s, in.note);
    if (in.kind == InlineKind::Text) {
      if (!ps.auto_space_latin && !ps.auto_space_digits) {
        breaks.append(text, in.text);
      } else {
        // Where East Asian text meets Latin letters or digits, a zero-width
        // space shaped as wide as the room goes between them.
        std::size_t from = 0;
        const char* str = in.text.c_str();
        Side before = text.empty() ? Side::Other
                                   : side_of(g_utf8_get_char(g_utf8_find_prev_char(text.c_str(), text.c_str() + text.size())));
        for (const char* c = str; *c; c = g_utf8_next_char(c)) {
          const Side here = side_of(g_utf8_get_char(c));
          const Side other = here == Side::EastAsian ? before : before == Side::EastAsian ? here : Side::Other;
          before = here;
          const bool room = (other == Side::Letter && ps.auto_space_latin) || (other == Side::Digit && ps.auto_space_digits);
          if (!room) continue;
          breaks.append(text, std::string_view(str + from, static_cast<std::size_t>(c - str) - from));
          from = static_cast<std::size_t>(c - str);
          const guint at = static_cast<guint>(text.size());
          text += "\u200B";
          const int w = static_cast<int>(kEastAsianSpacing * in.style.size_pt * PANGO_SCALE);
          PangoRectangle rect{0, 0, w, 0};
          PangoAttribute* a = pango_attr_shape_new(&rect, &rect);
          a->start_index = at;
          a->end_index = static_cast<guint>(text.size());
          pango_attr_list_insert(attrs, a);
        }
        breaks.append(text, std::string_view(str + from));
      }
    } else if (in.kind == InlineKind::PageNumber) {
      breaks.append(text, format_number(std::max(1, page), page_format));
    } else if (in.kind == InlineKind::PageCount) {
      breaks.append(text, std::to_string(std::max(1, page_count)));
    } else {
      breaks.reset();
      text += "\xEF\xBF\xBC";  // U+FFFC stands in for the picture
      double w = in.image->width_pt, h = in.image->height_pt;
      double max_w = std::max(12.0, m.align_w - 1);
      if (w > max_w) {
        h *= max_w / w;
        w = max_w;
      }
      double max_h = 700;
      if (h > max_h) {
        w *= max_h / h;
        h = max_h;
      }
      runs.shapes.push_back({s, in.image.get(), w, h});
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

  for (std::size_t at : unbreakable_slashes(text)) {
    PangoAttribute* a = pango_attr_allow_breaks_new(FALSE);
    a->start_index = static_cast<guint>(at);
    a->end_index = static_cast<guint>(g_utf8_next_char(text.data() + at + 1) - text.data());
    pango_attr_list_insert(attrs, a);
  }
  // Each piece of an over-long word is an item of its own (any attribute
  // boundary ends one; this attribute is the default, and none that bears on
  // breaking, whose every range Pango finds by walking from the text's
  // start), which keeps breaking it linear. Inserted last and in order, so
  // that each is appended.
  for (const auto& [from, to] : breaks.pieces()) {
    PangoAttribute* a = pango_attr_fallback_new(TRUE);
    a->start_index = static_cast<guint>(from);
    a->end_index = static_cast<guint>(to);
    pango_attr_list_insert(attrs, a);
  }
}

// Hands the text to Pango in the paragraph mark's font, kerned where its runs
// ask for it; returns the mark's metrics.
FontMetrics Layouter::shape(const Paragraph& p, Runs& runs, PangoLayout* layout) {
  RunStyle mark = p.mark;
  mark.vert = VertAlign::Baseline;
  PangoFontDescription* base = font_for(mark);
  pango_layout_set_font_description(layout, base);
  const FontMetrics mark_metrics = metrics_of(base);
  pango_font_description_free(base);
  std::vector<FontSpan>& spans = runs.spans;
  std::sort(spans.begin(), spans.end(), [](const FontSpan& x, const FontSpan& y) { return x.start < y.start; });
  // Text is kerned only where its run asks for it, from a font size up (the
  // shaper would kern everything). One attribute for each stretch without:
  // Pango walks the text from its start for each range that bears on shaping.
  for (std::size_t i = 0; i < spans.size();) {
    if (spans[i].kerned) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < spans.size() && !spans[j + 1].kerned && spans[j + 1].start <= spans[j].end) ++j;
    PangoAttribute* a = pango_attr_font_features_new("kern 0");
    a->start_index = spans[i].start;
    a->end_index = spans[j].end;
    pango_attr_list_insert(runs.attrs, a);
    i = j + 1;
  }
  pango_layout_set_text(layout, runs.text.data(), static_cast<int>(runs.text.size()));
  pango_layout_set_attributes(layout, runs.attrs);
  pango_attr_list_unref(runs.attrs);
  runs.attrs = nullptr;
  return mark_metrics;
}

// The paragraph's tab stops. They count from the column's start edge; Pango's
// from the layout box's. A stop beyond the end indent (a table of contents'
// page numbers at the far margin) is still reached: the box grows to it.
std::vector<Layouter::Stop> Layouter::tab_stops(const ParaStyle& ps, Measure& m) const {
  std::vector<Stop> stops;
  for (const auto& t : ps.tabs) {
    double pos = t.pos_pt - m.box_start;
    if (pos <= 0 || pos > m.width - m.box_start + 1) continue;
    stops.push_back({pos, pango_tab(t.align), t.leader});
    m.lay_w = std::max(m.lay_w, pos + 1);
  }
  if (m.hanging > 0) stops.push_back({m.hanging, PANGO_TAB_LEFT, Leader::None});  // a hanging indent acts as a stop
  std::stable_sort(stops.begin(), stops.end(), [](const Stop& x, const Stop& y) { return x.pos < y.pos; });
  double last = stops.empty() ? 0 : stops.back().pos;
  const double step = default_tab > 1 ? default_tab : kDefaultTab;
  for (double pos = step; pos - m.box_start < m.lay_w && stops.size() < 200; pos += step) {
    if (pos - m.box_start > last + 1) stops.push_back({pos - m.box_start, PANGO_TAB_LEFT, Leader::None});
  }
  return stops;
}

// Breaks the shaped text into lines of the layout box's width, at its tab
// stops, which it returns.
std::vector<Layouter::Stop> Layouter::break_lines(const ParaStyle& ps, Measure& m, PangoLayout* layout) const {
  std::vector<Stop> stops = tab_stops(ps, m);
  pango_layout_set_width(layout, static_cast<int>(m.lay_w * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_auto_dir(layout, FALSE);
  pango_layout_set_indent(layout, static_cast<int>(m.first * PANGO_SCALE));
  // Pango only breaks the lines, from the start edge; alignment and
  // justification are ours, line by line.
  pango_layout_set_alignment(layout, m.rtl ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
  pango_layout_set_justify(layout, FALSE);
  if (!stops.empty()) {
    PangoTabArray* tabs = pango_tab_array_new(static_cast<gint>(stops.size()), FALSE);
    for (std::size_t i = 0; i < stops.size(); ++i) {
      pango_tab_array_set_tab(tabs, static_cast<gint>(i), stops[i].align, static_cast<gint>(std::lround(stops[i].pos * PANGO_SCALE)));
      if (stops[i].align == PANGO_TAB_DECIMAL) pango_tab_array_set_decimal_point(tabs, static_cast<gint>(i), '.');
    }
    pango_layout_set_tabs(layout, tabs);
    pango_tab_array_free(tabs);
  }
  (void)pango_layout_get_line_count(layout);
  // A character no font has would be drawn as a box of its hex digits, and
  // the digits would read as text: it takes the font's own missing-glyph
  // box instead, as word processors show it, and stays in the text.
  for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
    for (GSList* r = static_cast<PangoLayoutLine*>(l->data)->runs; r; r = r->next) {
      auto* run = static_cast<PangoGlyphItem*>(r->data);
      PangoGlyphString* glyphs = run->glyphs;
      for (int i = 0; i < glyphs->num_glyphs; ++i) {
        PangoGlyphInfo& g = glyphs->glyphs[i];
        if (!(g.glyph & PANGO_GLYPH_UNKNOWN_FLAG)) continue;
        const gunichar missing = g.glyph & ~PANGO_GLYPH_UNKNOWN_FLAG;
        PangoFont* font = run->item->analysis.font;
        if (!font || missing < 0x20 || missing == 0x2028 || missing == 0x2029) {
          g.glyph = PANGO_GLYPH_EMPTY;
          continue;
        }
        PangoRectangle logical{};
        pango_font_get_glyph_extents(font, 0, nullptr, &logical);
        g.glyph = 0;
        g.geometry.width = logical.width;
        g.geometry.x_offset = g.geometry.y_offset = 0;
      }
    }
  }
  return stops;
}

// Single spacing is the full line height (ascent, descent and line gap) of
// the fonts the text asks for, as word processors have it; a font that only
// lends glyphs does not stretch the line. The gap goes above the text, where
// Word's taller ascent puts it. Pictures and raised text stretch it with their
// own extents.
Layouter::Extent Layouter::line_extent(PangoLayoutLine* pl, const Runs& runs, const FontMetrics& mark, bool last_line) {
  const std::vector<FontSpan>& spans = runs.spans;
  Extent e;
  bool any_run = false, any_text = false;
  for (GSList* r = pl->runs; r; r = r->next) {
    auto* run = static_cast<PangoGlyphItem*>(r->data);
    any_run = true;
    double rise = 0;
    const PangoAttrShape* shape = nullptr;
    for (GSList* a = run->item->analysis.extra_attrs; a; a = a->next) {
      auto* attr = static_cast<PangoAttribute*>(a->data);
      if (attr->klass->type == PANGO_ATTR_RISE) rise = reinterpret_cast<PangoAttrInt*>(attr)->value / static_cast<double>(PANGO_SCALE);
      if (attr->klass->type == PANGO_ATTR_SHAPE) shape = reinterpret_cast<const PangoAttrShape*>(attr);
    }
    if (shape) {
      e.ascent = std::max(e.ascent, -shape->logical_rect.y / static_cast<double>(PANGO_SCALE));
      e.descent = std::max(e.descent, (shape->logical_rect.y + shape->logical_rect.height) / static_cast<double>(PANGO_SCALE));
      continue;
    }
    any_text = true;
    auto span = std::upper_bound(spans.begin(), spans.end(), static_cast<guint>(run->item->offset),
                                 [](guint at, const FontSpan& s) { return at < s.start; });
    FontMetrics m = span != spans.begin() && static_cast<guint>(run->item->offset) < std::prev(span)->end
                        ? metrics_of(std::prev(span)->desc.get())
                        : mark;
    e.ascent = std::max(e.ascent, m.ascent + m.gap + rise);
    e.descent = std::max(e.descent, m.descent - rise);
  }
  // The paragraph mark ends the last line and is as tall as its font, so
  // a line holding only a picture shorter than that keeps the mark's height.
  const double mark_h = mark.ascent + mark.gap + mark.descent;
  if (!any_run || (!any_text && last_line && e.ascent + e.descent < mark_h)) {
    e.ascent = std::max(e.ascent, mark.ascent + mark.gap);
    e.descent = std::max(e.descent, mark.descent);
  }
  return e;
}

// Ruby over the base text it annotates, centred on it; the line grows to hold it.
std::vector<LineBox::Annotation> Layouter::ruby_over(PangoLayoutLine* pl, const Runs& runs, bool rtl, Extent& e) {
  std::vector<LineBox::Annotation> annotations;
  const char* chars = runs.text.c_str();
  for (const auto& rb : runs.rubies) {
    if (static_cast<int>(rb.start) < pl->start_index || static_cast<int>(rb.start) >= pl->start_index + pl->length) continue;
    int last = static_cast<int>(g_utf8_find_prev_char(chars, chars + rb.end) - chars);
    int a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    pango_layout_line_index_to_x(pl, static_cast<int>(rb.start), FALSE, &a0);
    pango_layout_line_index_to_x(pl, static_cast<int>(rb.start), TRUE, &a1);
    pango_layout_line_index_to_x(pl, last, FALSE, &b0);
    pango_layout_line_index_to_x(pl, last, TRUE, &b1);
    double left = pt(std::min({a0, a1, b0, b1})), right = pt(std::max({a0, a1, b0, b1}));
    std::shared_ptr<PangoLayout> guide(pango_layout_new(rtl ? rtl_ : ltr_), g_object_unref);
    PangoFontDescription* gd = font_for(rb.ruby->style);
    pango_layout_set_font_description(guide.get(), gd);
    FontMetrics gm = metrics_of(gd);
    pango_font_description_free(gd);
    pango_layout_set_text(guide.get(), rb.ruby->text.data(), static_cast<int>(rb.ruby->text.size()));
    PangoLayoutLine* gl = pango_layout_get_line_readonly(guide.get(), 0);
    if (!gl) continue;
    PangoRectangle gr;
    pango_layout_line_get_extents(gl, nullptr, &gr);
    annotations.push_back({left + (right - left - pt(gr.width)) / 2, -rb.ruby->raise_pt, std::make_shared<ShapedLine>(guide, gl)});
    e.ascent = std::max(e.ascent, rb.ruby->raise_pt + gm.ascent);
  }
  return annotations;
}

// Where a line starts past its indent: the alignment's share of the room its
// content (trailing white space left out) does not take. Justified lines take
// that room up instead; `g` is then measured again.
double Layouter::align_line(const Paragraph& p, PangoLayoutLine* pl, std::string_view chars, double room, bool last_line,
                       LineGeometry& g) const {
  const Align a = p.style.align;
  const double free = room - pt(g.right - g.left);
  const bool before_break = ends_with_at(chars.data(), pl->start_index + pl->length, pl->start_index, "\u2028");
  if (a == Align::Center) return std::max(0.0, free / 2);
  if (a == Align::Right) return std::max(0.0, free);
  if (a != Align::Left && free > 0 && !g.has_tab &&
      (a == Align::Distribute || (!last_line && (!before_break || expand_line_break_lines)))) {
    // The room goes to Arabic joins first, as far as the alignment lets
    // them grow; distributed lines set other letters apart; the spaces
    // take what is left. Letters are never spaced out otherwise, which
    // would break up cursive scripts.
    int extra = static_cast<int>(free * PANGO_SCALE);
    const double em = std::max(1.0, p.mark.size_pt) * PANGO_SCALE;
    const int cap = a == Align::Justify || a == Align::KashidaLow ? static_cast<int>(em * kLowKashida)
                    : a == Align::KashidaMedium                  ? static_cast<int>(em * kMediumKashida)
                                                                 : 0;
    bool right_to_left = false;  // where Arabic can be
    for (GSList* r = pl->runs; r && !right_to_left; r = r->next)
      right_to_left = static_cast<PangoGlyphItem*>(r->data)->item->analysis.level % 2 == 1;
    if (right_to_left) extra -= lengthen_joins(pl, kashida_points(chars, pl->start_index, g.content_end), extra, cap);
    if (a == Align::Distribute) extra -= space_letters(pl, g.content_end, extra);
    if (extra > 0 && g.spaces > 0) stretch_spaces(pl, chars.data(), g.content_end, extra, g.spaces);
    g = measure(pl, chars.data());
  }
  return 0;
}

// How tall a line is and where its baseline sits, by the paragraph's line
// spacing. On a document grid a line takes whole grid lines: as many as its
// fonts need, times the spacing's multiple. Exact spacing stays exact.
void Layouter::space_line(const ParaStyle& ps, const Extent& e, LineBox& line) const {
  const double nat = e.ascent + e.descent;
  const bool grid = on_grid_ && ps.snap_to_grid && line_pitch > 0;
  const double grid_h = grid ? std::max(1.0, std::ceil(nat / line_pitch - 1e-3)) * line_pitch : nat;
  switch (ps.line_rule) {
    case LineRule::Auto:
      if (grid) {
        line.height = grid_h * std::max(1.0, ps.line);
        // The room the fonts leave in their grid lines goes above the text.
        line.baseline = e.ascent + (grid_h - nat);
      } else {
        line.height = nat * ps.line;
        line.baseline = e.ascent + (ps.line < 1 ? nat * (ps.line - 1) : 0);
      }
      break;
    case LineRule::Exact:
      line.height = ps.line;
      line.baseline = std::max(0.0, ps.line - e.descent);
      break;
    case LineRule::AtLeast:
      line.height = std::max(grid_h, ps.line);
      line.baseline = line.height - e.descent;
      break;
  }
}

// One line box for each line Pango broke: its height, its place across the
// column, and what goes with it (pictures, notes, ruby, tab leaders, shading).
void Layouter::place_lines(const Paragraph& p, const Measure& m, const Runs& runs, const std::vector<Stop>& stops,
                           const FontMetrics& mark, const std::shared_ptr<PangoLayout>& layout, int page, BoxList& out) {
  const ParaStyle& ps = p.style;
  const std::string_view chars(pango_layout_get_text(layout.get()), runs.text.size());
  const int line_count = pango_layout_get_line_count(layout.get());
  const double start_edge = m.rtl ? m.width - m.box_start : m.box_start;  // column x of the box's start edge
  PangoLayoutIter* it = pango_layout_get_iter(layout.get());
  int line_no = 0;
  do {
    PangoLayoutLine* pl = pango_layout_iter_get_line_readonly(it);
    Extent e = line_extent(pl, runs, mark, pango_layout_iter_at_last_line(it));
    std::vector<LineBox::Annotation> annotations = ruby_over(pl, runs, m.rtl, e);

    LineGeometry g = measure(pl, chars.data());
    const double indent = pl->is_paragraph_start ? std::max(0.0, m.first) : m.hanging;
    const bool last_line = line_no + 1 == line_count && !p.joins_next;
    const double shift = align_line(p, pl, chars, m.align_w - indent, last_line, g);

    auto line = std::make_unique<LineBox>();
    line->line = std::make_shared<ShapedLine>(layout, pl);
    line->annotations = std::move(annotations);
    line->x = m.rtl ? start_edge - indent - shift - pt(g.right) : start_edge + indent + shift - pt(g.left);
    auto in_line = [pl](guint at) {
      return static_cast<int>(at) >= pl->start_index && static_cast<int>(at) < pl->start_index + pl->length;
    };
    for (const auto& [at, note] : runs.note_at) {
      if (in_line(at)) line->notes.push_back(note);
    }
    for (const auto& sh : runs.shapes) {
      if (!in_line(sh.index)) continue;
      // The picture's left edge, whichever way the text around it runs.
      int lead = 0, trail = 0;
      pango_layout_line_index_to_x(pl, static_cast<int>(sh.index), FALSE, &lead);
      pango_layout_line_index_to_x(pl, static_cast<int>(sh.index), TRUE, &trail);
      line->pictures.push_back({pt(std::min(lead, trail)), sh.w, sh.h, sh.image,
                                sh.image->drawing || sh.image->chart ? artwork(*sh.image, sh.w, sh.h, page) : nullptr});
    }
    // Tab leaders: a tab goes to the first stop past where its gap begins
    // (a right or centred stop's text then ends or centres there, short of
    // it), and the gap takes that stop's leader.
    for (const auto& tab : g.tabs) {
      double from = line->x + pt(tab.from), to = line->x + pt(tab.to);
      if (to - from < 3) continue;
      const double begins = (m.rtl ? m.width - to : from) - m.box_start;  // from the layout box's start edge
      auto stop = std::find_if(stops.begin(), stops.end(), [&](const Stop& s) { return s.pos > begins + 1e-3; });
      if (stop != stops.end() && stop->leader != Leader::None) line->leaders.push_back({from, to, stop->leader});
    }
    space_line(ps, e, *line);
    if (line_no == 0 && !p.floats.empty()) line->floats = &p.floats;
    line->shade_x = m.rtl ? m.end : m.start;
    line->shade_w = std::max(0.0, m.width - m.start - m.end);
    if (!ps.shading.empty()) line->shading = ps.shading;
    out.push_back(std::move(line));
    ++line_no;
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
}

// A bordered paragraph's lines carry its borders; the first and last make
// room for the top and bottom ones. Borders sit a little away from the text,
// as in Word.
void Layouter::add_borders(const Paragraph& p, BoxList& out) {
  const ParaStyle& ps = p.style;
  bool bordered = ps.border_top.present() || ps.border_bottom.present() || ps.border_left.present() ||
                  ps.border_right.present() || ps.border_between.present();
  if (!bordered) return;
  LineBox* first_box = nullptr;
  LineBox* last_box = nullptr;
  for (auto& b : out) {
    if (b->kind != Box::Kind::Line) continue;
    auto* l = static_cast<LineBox*>(b.get());
    l->borders = &ps;
    if (!first_box) first_box = l;
    last_box = l;
  }
  // Inside one box, the paragraph below draws the between border where its top would be.
  const Border& top = p.box_goes_on_from_prev ? ps.border_between : ps.border_top;
  if (first_box && !p.continues && top.present()) {
    first_box->first_line = true;
    first_box->between_on_top = p.box_goes_on_from_prev;
    first_box->height += top.width_pt + top.space_pt;
    first_box->baseline += top.width_pt + top.space_pt;
  }
  if (last_box && !p.joins_next && !p.box_goes_on && p.break_after == BreakKind::None && ps.border_bottom.present()) {
    last_box->last_line = true;
    last_box->height += ps.border_bottom.width_pt + ps.border_bottom.space_pt;
  }
}

}  // namespace docx2pdf::detail
