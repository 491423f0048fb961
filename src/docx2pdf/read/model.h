// The document model the layout reads: paragraphs, tables and sections with
// every style, numbering and theme lookup already resolved.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "docx2pdf/read/package.h"

namespace docx2pdf {

inline constexpr int kMaxTableNesting = 32;
// Longer paragraphs are laid out in pieces of about this many bytes, which
// bounds the time and memory one paragraph can cost the line breaker.
inline constexpr std::size_t kMaxParagraphBytes = 64 * 1024;

enum class Underline { None, Single, Double };
enum class VertAlign { Baseline, Superscript, Subscript };

// Defaults are Word's for a document that states none: Times New Roman, 10 pt.
struct RunStyle {
  std::string font = "Times New Roman";  // family as named in the document (mapped later)
  double size_pt = 10.0;
  bool bold = false;
  bool italic = false;
  Underline underline = Underline::None;
  bool strike = false;
  bool caps = false;
  bool small_caps = false;
  bool hidden = false;
  VertAlign vert = VertAlign::Baseline;
  std::string color;       // "RRGGBB" or empty for automatic
  std::string highlight;   // "RRGGBB" or empty
  double letter_spacing = 0;  // points added between characters
  double kern_from_pt = 0;    // kerning applies from this font size up; 0: never
  // Complex-script (Arabic, Hebrew, ...) and East Asian characters take their
  // own font, and complex scripts their own size and weight, as in Word.
  std::string font_cs, font_ea;
  double size_cs_pt = 10.0;
  bool bold_cs = false;
  bool italic_cs = false;
  // The whole run takes the complex-script font, size and weight, digits and
  // punctuation included (w:rtl or w:cs on the run).
  bool cs = false;

  bool operator==(const RunStyle&) const = default;
};

enum class InlineKind { Text, Image, Placeholder, PageNumber, PageCount };

// What a picture part holds, told by its first bytes. Formats other than PNG
// and JPEG are drawn when a decoder for them is present, else as a placeholder.
enum class ImageFormat { Unknown, Png, Jpeg, Gif, Bmp, Tiff, Svg, Wmf, Emf };

struct Block;
struct Border {
  double width_pt = 0;  // 0: no line
  std::string color;    // "RRGGBB"
  double space_pt = 2;  // a paragraph border's distance from its text (w:space)
  bool present() const { return width_pt > 0; }
  bool operator==(const Border&) const = default;
};
enum class VAlign { Top, Center, Bottom };

// Vector artwork: a diagram's stored drawing or a chart, as filled shapes,
// lines and text boxes in points from the artwork's top left.
struct Drawing {
  enum class Geometry { Rect, RoundRect, Ellipse, RightArrow, Wedge };
  struct Shape {
    double x = 0, y = 0, w = 0, h = 0;
    Geometry geometry = Geometry::Rect;
    // A wedge of the ellipse in the box: from `start` to `end`, in turns
    // clockwise from twelve o'clock.
    double start = 0, end = 0;
    std::string fill;  // "RRGGBB" or empty
    Border outline;
  };
  struct Line {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    Border stroke;
  };
  struct Text {
    double x = 0, y = 0, w = 0, h = 0;
    VAlign valign = VAlign::Top;
    std::vector<Block> blocks;
    // A label too wide for its place slants up at 45 degrees instead, the
    // top of its end at (x + w / 2, y).
    bool slanted = false;
  };
  std::vector<Shape> shapes;
  std::vector<Line> lines;
  std::vector<Text> texts;
};

// A chart as its part describes it: what it plots and how its text looks.
// Layout draws it, measuring its text with the fonts it is set in.
struct Chart {
  struct Series {
    std::string name;
    std::vector<std::string> cats;
    std::vector<double> vals;
    bool show_values = false;  // data labels with the values
  };
  std::vector<Series> series;
  bool lines = false, horizontal = false, stacked = false, pie = false;
  std::string area_fill;  // the chart area's, "RRGGBB" or empty
  Border area_outline;
  RunStyle text;  // text without properties of its own
  std::string title;
  RunStyle title_style;
  bool legend = false;
  std::string legend_pos;  // c:legendPos: "r" (also when left out), "l", "t" or "b"
  RunStyle legend_style;
  bool value_labels = true, cat_labels = true, gridlines = false;
  RunStyle value_style, cat_style;
  std::vector<std::string> colors;  // "RRGGBB" for series (categories of a pie) in turn
};

struct Image {
  ImageFormat format = ImageFormat::Unknown;
  std::shared_ptr<Drawing> drawing;  // artwork drawn in the picture's place
  std::shared_ptr<const Chart> chart;  // a chart drawn in the picture's place
  const std::string* bytes = nullptr;  // owned by the package
  // A picture kept outside the package: never fetched, its place stays empty.
  bool linked = false;
  // The picture's own turn (degrees clockwise) and mirroring, about its box's centre.
  double rotation_deg = 0;
  bool flip_h = false, flip_v = false;
  // The part of the picture its box shows: fractions cut from each side
  // (negative ones add empty room).
  double crop_left = 0, crop_top = 0, crop_right = 0, crop_bottom = 0;
  double width_pt = 0;
  double height_pt = 0;
};

// A phonetic guide (ruby) over the inlines of its base text.
struct Ruby {
  std::string text;
  RunStyle style;
  double raise_pt = 0;  // from the base text's baseline to the guide's
};

struct Inline {
  InlineKind kind = InlineKind::Text;
  std::string text;  // UTF-8; "\t", U+2028 for line breaks
  RunStyle style;
  int note = -1;  // a note reference mark: index into Document::notes
  std::shared_ptr<Image> image;
  std::shared_ptr<const Ruby> ruby;  // set on the inlines of a ruby's base text
};

enum class LineRule { Auto, Exact, AtLeast };

enum class TabAlign { Left, Center, Right, Decimal };
// What fills the gap up to a tab stop.
enum class Leader { None, Dot, Hyphen, Underscore };

struct TabStop {
  double pos_pt = 0;
  TabAlign align = TabAlign::Left;
  Leader leader = Leader::None;
};

// Horizontal alignment; Left and Right are start and end in a right-to-left
// paragraph. Justified lines but the last take their room in the spaces, and
// Arabic words also in their joins (kashida), which the kashida alignments
// lengthen further, up to no limit for the highest; Distribute fills every
// line, setting letters apart too, Arabic ones by their joins alone.
enum class Align { Left, Center, Right, Justify, Distribute, KashidaLow, KashidaMedium, KashidaHigh };

struct ParaStyle {
  Align align = Align::Left;
  bool bidi = false;
  double ind_left = 0, ind_right = 0, ind_first = 0;  // first < 0 is hanging
  double space_before = 0, space_after = 0;
  double line = 1.0;  // multiple (Auto) or points
  LineRule line_rule = LineRule::Auto;
  bool page_break_before = false;
  std::vector<TabStop> tabs;
  std::string shading;  // "RRGGBB" or empty
  bool contextual_spacing = false;  // no spacing between paragraphs of the same style
  bool keep_next = false;           // on the same page as the next paragraph's first line
  bool widow_control = true;        // no single first or last line of it alone on a page
  bool keep_lines = false;          // all its lines on one page
  bool snap_to_grid = true;         // lines keep to the section's document grid
  // A little room between East Asian characters and Latin letters
  // (autoSpaceDE) or digits (autoSpaceDN) next to them.
  bool auto_space_latin = true, auto_space_digits = true;
  // Spacing as an HTML paragraph's (beforeAutospacing, afterAutospacing):
  // none at the top of the document or of a table cell, none between list
  // items, and between paragraphs the larger space, not both.
  bool before_auto = false, after_auto = false;
  bool numbered = false;  // a list item
  Border border_top, border_bottom, border_left, border_right;
  Border border_between;  // between paragraphs that share one bordered box
  std::string style_id;
};

enum class BreakKind { None, Page, Column };

struct Block;

// Space between a box's edges and its content, or kept free around it.
struct Margins {
  double top = 0, left = 0, bottom = 0, right = 0;
};

// What a floating object's position is measured from.
enum class FloatRef { Page, Margin, Column, Paragraph };
enum class FloatAlign { None, Start, Center, End };
// How text makes room for it: not at all, beside it, or only above and below.
enum class FloatWrap { None, Around, TopAndBottom };

// A floating (anchored) object: a picture, a text box, a frame's paragraphs
// or a line, placed at a position of its own rather than in the text.
struct Float {
  FloatRef h_ref = FloatRef::Column, v_ref = FloatRef::Paragraph;
  FloatAlign h_align = FloatAlign::None, v_align = FloatAlign::None;
  double x = 0, y = 0;  // from the reference's left and top edges, when not aligned
  double w = 0, h = 0;  // 0 width: the reference's; 0 height: the content's
  bool h_at_least = false;  // the height is a minimum the content may exceed
  FloatWrap wrap = FloatWrap::Around;
  Margins dist;  // room kept free around it where text wraps
  bool behind = false;  // drawn behind the text
  std::shared_ptr<Image> image;
  std::vector<Block> blocks;  // a text box's or frame's content
  Margins inset;  // between a text box's edges and its text
  std::string fill;  // "RRGGBB" or empty
  Border outline;    // around the box
  Border line;       // a straight line across the box (connectors, rules)
  bool line_rising = false;  // from bottom left to top right, not top left to bottom right
};

struct Paragraph {
  ParaStyle style;
  RunStyle mark;  // paragraph mark: sets the height of an empty paragraph
  std::string label;  // list label, already formatted
  RunStyle label_style;
  bool label_tab = true;
  std::vector<Inline> inlines;
  // Explicit page or column break that ends this piece of a paragraph; the
  // model splits a paragraph at each such break.
  BreakKind break_after = BreakKind::None;
  bool continues = false;  // piece after a break: no space before, no label
  bool joins_next = false;  // the paragraph goes on in the next piece: no space after
  // Consecutive paragraphs with the same borders and indents stand in one box:
  // no bottom border above the next one, the between border instead of its top.
  bool box_goes_on = false, box_goes_on_from_prev = false;
  // Floating objects anchored here: placed on the page of its first line.
  std::vector<std::shared_ptr<Float>> floats;
};

struct Borders {
  Border top, left, bottom, right, inside_h, inside_v;
};

enum class VMerge { None, Restart, Continue };

struct Cell {
  int grid_span = 1;
  VMerge vmerge = VMerge::None;
  std::string shading;
  VAlign valign = VAlign::Top;
  Margins margins;  // the table's, unless the cell states its own (tcMar)
  std::optional<Border> top, left, bottom, right;
  std::vector<Block> blocks;
};

struct Row {
  std::vector<Cell> cells;
  int grid_before = 0;
  double height_pt = 0;
  bool height_exact = false;
  bool cant_split = false;
  bool header = false;  // repeated at the top of each page the table continues on
};

struct Table {
  std::vector<double> grid_pt;
  double width_pt = 0;   // 0: from the grid
  double width_pct = 0;  // a share of the available width (1 = all), when stated so
  Align align = Align::Left;  // never Justify
  double indent_pt = 0;
  Margins cell_margins{0, 5.4, 0, 5.4};
  double cell_spacing = 0;  // tblCellSpacing: room between cells and around them
  Borders borders;
  bool bidi = false;
  std::vector<Row> rows;
};

struct Block {
  std::shared_ptr<Paragraph> para;
  std::shared_ptr<Table> table;
  std::shared_ptr<Float> frame;  // paragraphs in a frame (framePr), placed as a float
  int section = 0;
};

struct HeaderFooter {
  std::vector<Block> blocks;
};

enum class SectionStart { NextPage, Continuous, EvenPage, OddPage, NextColumn };
// Which header or footer of a section a page takes.
enum HeaderKind { kDefaultHeader, kFirstHeader, kEvenHeader, kHeaderKinds };

struct Section {
  double page_w = 612, page_h = 792;
  double margin_top = 72, margin_right = 72, margin_bottom = 72, margin_left = 72;
  double header_dist = 36, footer_dist = 36;
  int columns = 1;
  double column_space = 36;
  // Pitch of the document grid's lines (docGrid of type lines or
  // linesAndChars); 0 when the section has no such grid.
  double line_pitch = 0;
  SectionStart start = SectionStart::NextPage;
  bool title_page = false;
  int page_start = 0;                 // page numbering restarts here when > 0
  std::string page_format = "decimal";  // how PAGE fields show the number
  // Indexed by HeaderKind; -1 none. Inherited from the previous section when absent.
  int header[kHeaderKinds] = {-1, -1, -1};
  int footer[kHeaderKinds] = {-1, -1, -1};
};

struct Document {
  std::vector<Block> body;
  std::vector<Section> sections;
  std::vector<HeaderFooter> headers_footers;
  bool even_and_odd = false;
  // Footnotes and endnotes in reference order; footnotes go to the foot of the
  // page that refers to them, endnotes to the end of the document.
  std::vector<std::vector<Block>> notes;
  std::vector<bool> note_is_endnote;
  bool uses_page_count = false;  // a NUMPAGES field: layout needs the total first
  // Justified lines that end in a manual line break are stretched too, unless
  // the settings ask otherwise (doNotExpandShiftReturn).
  bool expand_line_break_lines = true;
  double default_tab_pt = 36;  // interval of the default tab stops
  // Space before the first paragraph after a page break stays (unless the
  // settings ask for suppressSpBfAfterPgBrk).
  bool space_after_page_break = true;
  // Word's compatibility mode (settings): before 15 (Word 2013) a table's
  // left edge stands out by its cell margin so that cell text lines up with
  // the body text.
  int compat_mode = 12;
  std::string background;  // page colour, "RRGGBB" (w:background), or empty
};

common::Result<Document> build_document(const Package& pkg);

// Text as layout and PDF may take it: UTF-8 of Unicode scalar values only.
// Invalid bytes, non-characters (U+FDD0..U+FDEF, U+nFFFE, U+nFFFF) and control
// characters other than tab become U+FFFD; a line feed or carriage return
// inside a text run is a space, as in Word.
std::string clean_text(std::string_view raw);

// Numbers from attribute values: `fallback` unless the whole value (after
// leading white space) is a finite number. Integers are clamped to [lo, hi].
double parse_number(std::string_view v, double fallback = 0);
int parse_int(std::string_view v, int fallback, int lo, int hi);
unsigned long parse_hex(std::string_view v, unsigned long fallback = 0);

// A list counter in one of the numbering formats ("decimal", "lowerRoman", ...).
std::string format_number(int n, const std::string& fmt);

}  // namespace docx2pdf
