// Typesetting against the format's rules and the reference fonts' metrics,
// checked on the page tree: one test per fixed behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "helpers.h"

using namespace docx2pdf;
using namespace docx2pdf_test;

namespace {

std::string run_text(const std::string& text, const std::string& rpr = "") {
  return "<w:r><w:rPr>" + rpr + "</w:rPr><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

std::string para(const std::string& runs, const std::string& ppr = "") { return "<w:p><w:pPr>" + ppr + "</w:pPr>" + runs + "</w:p>"; }

TEST(Typesetting, GlyphAdvancesKeepTheirFractions) {
  // Twenty letters i right-aligned on a 468 pt line from x = 72: the line
  // starts where their exact width puts it (advances from the fonts' tables),
  // not where whole-point advances would.
  struct Case {
    const char* font;
    double advance_em;  // of "i"
  } cases[] = {{"Arial", 455.0 / 2048}, {"Times New Roman", 569.0 / 2048}};
  for (const auto& c : cases) {
    std::string rpr = std::string("<w:rFonts w:ascii=\"") + c.font + "\" w:hAnsi=\"" + c.font + "\"/><w:sz w:val=\"22\"/>";
    Laid l = lay_out(para(run_text(std::string(20, 'i'), rpr), "<w:jc w:val=\"right\"/>"));
    PlacedLine line = find_line(l.pages, "iiii");
    ASSERT_EQ(line.page, 1) << c.font;
    EXPECT_NEAR(line.x, 540 - 20 * 11 * c.advance_em, 0.1) << c.font;
  }
}

}  // namespace

namespace {

// Letter page, one-inch margins: the text column runs from x = 72 to x = 540.
constexpr double kLeft = 72, kRight = 540;
const std::string kWords = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
                           "incididunt ut labore et dolore magna aliqua ut enim ad minim veniam quis nostrud";

TEST(Typesetting, IndentsStartOnTheParagraphsOwnSide) {
  // Start indent 72 pt with a 36 pt hanging first line, end indent 18 pt.
  std::string ind = "<w:ind w:left=\"1440\" w:hanging=\"720\" w:right=\"360\"/>";
  struct Case {
    const char* what;
    std::string ppr;
    bool rtl;
  } cases[] = {{"left to right", ind, false}, {"right to left", "<w:bidi/>" + ind, true}};
  for (const auto& c : cases) {
    Laid l = lay_out(para(run_text(kWords), c.ppr));
    auto lines = text_lines(l.pages);
    ASSERT_GE(lines.size(), 2u) << c.what;
    if (!c.rtl) {
      EXPECT_NEAR(lines[0].left, kLeft + 36, 0.01) << c.what;
      EXPECT_NEAR(lines[1].left, kLeft + 72, 0.01) << c.what;
      EXPECT_LE(lines[0].right, kRight - 18 + 0.01) << c.what;
    } else {
      EXPECT_NEAR(lines[0].right, kRight - 36, 0.01) << c.what;
      EXPECT_NEAR(lines[1].right, kRight - 72, 0.01) << c.what;
      EXPECT_GE(lines[0].left, kLeft + 18 - 0.01) << c.what;
    }
  }
}

TEST(Typesetting, AlignmentSharesOutTheRoomTheContentLeaves) {
  // Start and end are the paragraph's own: right and left in a right-to-left one.
  struct Case {
    const char* what;
    std::string ppr;
    double left, right;  // where the content is expected; NAN: either end free
  } cases[] = {
      {"start", "", kLeft, NAN},
      {"end", "<w:jc w:val=\"right\"/>", NAN, kRight},
      {"centre", "<w:jc w:val=\"center\"/>", NAN, NAN},
      {"right-to-left start", "<w:bidi/>", NAN, kRight},
      {"right-to-left end", "<w:bidi/><w:jc w:val=\"right\"/>", kLeft, NAN},
  };
  for (const auto& c : cases) {
    // Trailing spaces take no room in the alignment.
    Laid l = lay_out(para(run_text("short line   "), c.ppr));
    PlacedLine line = find_line(l.pages, "short");
    ASSERT_EQ(line.page, 1) << c.what;
    if (!std::isnan(c.left)) {
      EXPECT_NEAR(line.left, c.left, 0.01) << c.what;
    }
    if (!std::isnan(c.right)) {
      EXPECT_NEAR(line.right, c.right, 0.01) << c.what;
    }
    if (std::isnan(c.left) && std::isnan(c.right)) {
      EXPECT_NEAR(line.left - kLeft, kRight - line.right, 0.01) << c.what;
    }
  }
}

TEST(Typesetting, JustificationWidensSpacesOnly) {
  struct Case {
    const char* what;
    std::string runs, ppr, settings;
    std::vector<bool> stretched;  // per line: content reaches the end margin
  } cases[] = {
      {"all lines but the last", run_text(kWords), "<w:jc w:val=\"both\"/>", "", {true, false}},
      {"right to left", run_text(kWords), "<w:bidi/><w:jc w:val=\"both\"/>", "", {true, false}},
      // One word alone on a line is never spaced out letter by letter.
      {"a lone word", run_text(std::string(60, 'm') + " " + std::string(60, 'n')), "<w:jc w:val=\"both\"/>", "", {false, false}},
      {"kashida alignment, words without joins", run_text(kWords), "<w:bidi/><w:jc w:val=\"lowKashida\"/>", "", {true, false}},
      {"a line ended by a break", run_text("two words") + "<w:r><w:br/></w:r>" + run_text(kWords), "<w:jc w:val=\"both\"/>", "",
       {true, true, false}},
      {"unless the settings say not to", run_text("two words") + "<w:r><w:br/></w:r>" + run_text(kWords),
       "<w:jc w:val=\"both\"/>", "<w:compat><w:doNotExpandShiftReturn/></w:compat>", {false, true, false}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> parts;
    if (!c.settings.empty()) parts["word/settings.xml"] = std::string("<w:settings ") + kNs + ">" + c.settings + "</w:settings>";
    Laid l = lay_out(para(c.runs, c.ppr), parts);
    auto lines = text_lines(l.pages);
    ASSERT_EQ(lines.size(), c.stretched.size()) << c.what;
    bool rtl = c.ppr.find("bidi") != std::string::npos;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      double far = rtl ? lines[i].left - kLeft : kRight - lines[i].right;
      if (c.stretched[i]) EXPECT_NEAR(far, 0, 0.01) << c.what << " line " << i;
      else EXPECT_GT(far, 1) << c.what << " line " << i;
    }
  }
}

}  // namespace

namespace {

TEST(Typesetting, TabsReachStopsBeyondTheEndIndentAndLeadersFollowTheDirection) {
  // A table of contents line: the page number at a right stop on the far
  // margin, past the end indent, with a dotted leader up to it.
  const std::string tabs = "<w:tabs><w:tab w:val=\"right\" w:leader=\"dot\" w:pos=\"9360\"/></w:tabs><w:ind w:right=\"1440\"/>";
  struct Case {
    const char* what;
    std::string ppr;
    bool rtl;
  } cases[] = {{"left to right", tabs, false}, {"right to left", "<w:bidi/>" + tabs, true}};
  for (const auto& c : cases) {
    Laid l = lay_out(para(run_text("Entry") + "<w:r><w:tab/></w:r>" + run_text("17"), c.ppr));
    PlacedLine line = find_line(l.pages, "Entry");
    ASSERT_EQ(line.page, 1) << c.what;
    // The number ends at the stop, 468 pt from the start margin.
    if (!c.rtl) {
      EXPECT_NEAR(line.right, kRight, 0.01) << c.what;
    } else {
      EXPECT_NEAR(line.left, kLeft, 0.01) << c.what;
    }
    double lo = 1e9, hi = -1e9;
    int dots = 0;
    for (const auto& item : l.pages[0].items) {
      if (const auto* d = std::get_if<DotItem>(&item)) {
        lo = std::min(lo, d->x);
        hi = std::max(hi, d->x);
        ++dots;
      }
    }
    ASSERT_GT(dots, 50) << c.what << ": the gap is filled";
    // The dots lie between the entry and the number: on the start side of the
    // gap sits the entry, on the far side the number.
    EXPECT_GT(hi - lo, 300) << c.what;
    EXPECT_GT(lo, line.left) << c.what;
    EXPECT_LT(hi, line.right) << c.what;
  }
}

TEST(Typesetting, TextIsKernedOnlyWhereItsRunAsksFromItsSizeUp) {
  // "AVAVAV" in Arial at 11 pt: the font's kerning pairs draw A and V closer.
  auto width = [](const std::string& kern) {
    Laid l = lay_out(para(run_text("AVAVAVAVAV", "<w:rFonts w:ascii=\"Arial\" w:hAnsi=\"Arial\"/><w:sz w:val=\"22\"/>" + kern)));
    const PlacedLine line = find_line(l.pages, "AVAV");
    EXPECT_EQ(line.page, 1) << kern;
    return line.right - line.left;
  };
  const double plain = width("");
  struct Case {
    const char* kern;
    bool kerned;
  } cases[] = {{"<w:kern w:val=\"2\"/>", true},   // from 1 pt up
               {"<w:kern w:val=\"22\"/>", true},  // from the run's own size
               {"<w:kern w:val=\"28\"/>", false}, // from 14 pt: larger than the run
               {"<w:kern w:val=\"0\"/>", false}};
  for (const auto& c : cases) {
    if (c.kerned) EXPECT_LT(width(c.kern), plain - 2) << c.kern;
    else EXPECT_NEAR(width(c.kern), plain, 0.01) << c.kern;
  }
}

TEST(Typesetting, AGapTakesTheLeaderOfTheStopItGoesTo) {
  // Stops at 1.5 in (left, no leader), 3 in (centre) and 5 in (right); the
  // leader is on the stop named by `dotted`. Only the gap that ends at that
  // stop is filled, whichever stops lie near it.
  auto tabs = [](int dotted) {
    std::string out = "<w:tabs>";
    const char* kinds[] = {"left", "center", "right"};
    const int pos[] = {2160, 4320, 7200};
    for (int i = 0; i < 3; ++i) {
      out += std::string("<w:tab w:val=\"") + kinds[i] + "\" w:pos=\"" + std::to_string(pos[i]) + "\"" +
             (i == dotted ? " w:leader=\"dot\"" : "") + "/>";
    }
    return out + "</w:tabs>";
  };
  const std::string tab = "<w:r><w:tab/></w:r>";
  const std::string runs = run_text("aa") + tab + run_text("bb") + tab + run_text("cc") + tab + run_text("dd");
  for (bool rtl : {false, true}) {
    for (int dotted = 0; dotted < 3; ++dotted) {
      Laid l = lay_out(para(runs, (rtl ? "<w:bidi/>" : "") + tabs(dotted)));
      for (const char* w : {"aa", "bb", "cc", "dd"}) ASSERT_EQ(find_line(l.pages, w).page, 1) << w;
      std::vector<int> dots_in(3, 0);
      const double stops[] = {108, 216, 360};
      for (const auto& item : l.pages[0].items) {
        const auto* d = std::get_if<DotItem>(&item);
        if (!d) continue;
        const double along = rtl ? kRight - d->x : d->x - kLeft;
        // Gap k ends at stop k: it lies between the stop before and this one.
        for (int k = 0; k < 3; ++k) {
          if (along < stops[k] && (k == 0 || along > stops[k - 1])) ++dots_in[k];
        }
      }
      for (int k = 0; k < 3; ++k) {
        if (k == dotted) EXPECT_GT(dots_in[k], 10) << (rtl ? "rtl " : "ltr ") << "dotted " << dotted << " gap " << k;
        else EXPECT_EQ(dots_in[k], 0) << (rtl ? "rtl " : "ltr ") << "dotted " << dotted << " gap " << k;
      }
    }
  }
}

TEST(Typesetting, RightToLeftAndComplexScriptRunsTakeTheirOwnSizeThroughout) {
  // Digits alone would take the run's Latin size; w:rtl and w:cs make the
  // whole run take the complex-script size (40 half-points here).
  struct Case {
    const char* what;
    const char* flag;
    bool large;
  } cases[] = {{"plain run", "", false}, {"rtl run", "<w:rtl/>", true}, {"cs run", "<w:cs/>", true}};
  for (const auto& c : cases) {
    std::string rpr = std::string("<w:sz w:val=\"20\"/><w:szCs w:val=\"40\"/>") + c.flag;
    Laid l = lay_out(para(run_text("123", rpr), "<w:spacing w:after=\"0\"/>") + para(run_text("456", rpr)));
    double pitch = find_line(l.pages, "456").baseline - find_line(l.pages, "123").baseline;
    if (c.large) EXPECT_GT(pitch, 20) << c.what;
    else EXPECT_LT(pitch, 15) << c.what;
  }
}

TEST(Typesetting, SpaceBeforeStaysAfterAPageBreakAndGoesAtANaturalPageTop) {
  auto filler = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += para(run_text("filler"), "<w:spacing w:after=\"0\" w:line=\"480\" w:lineRule=\"exact\"/>");
    return out;
  };
  const std::string target = para(run_text("Target"), "<w:spacing w:before=\"720\"/>");
  const std::string break_before = para(run_text("Target"), "<w:pageBreakBefore/><w:spacing w:before=\"720\"/>");
  const std::string suppress = std::string("<w:settings ") + kNs + "><w:compat><w:suppressSpBfAfterPgBrk/></w:compat></w:settings>";
  struct Case {
    const char* what;
    std::string body;
    std::map<std::string, std::string> parts;
    bool spaced;
  } cases[] = {
      // The space after the paragraph before does not eat into it across the break.
      {"page break before", para(run_text("x"), "<w:spacing w:after=\"360\"/>") + break_before, {}, true},
      {"new section", para(run_text("x"), "<w:sectPr/>") + target, {}, true},
      {"natural page end", filler(27) + target, {}, false},
      {"page break before, suppressed", para(run_text("x")) + break_before, {{"word/settings.xml", suppress}}, false},
  };
  double natural = 0;  // the same line first on page 2 with no space before it
  {
    Laid l = lay_out(para(run_text("x")) + para(run_text("Target"), "<w:pageBreakBefore/>"));
    natural = find_line(l.pages, "Target").baseline;
  }
  for (const auto& c : cases) {
    Laid l = lay_out(c.body, c.parts);
    PlacedLine line = find_line(l.pages, "Target");
    ASSERT_EQ(line.page, 2) << c.what;  // first on its page
    EXPECT_NEAR(line.baseline - natural, c.spaced ? 36 : 0, 0.01) << c.what;
  }
}

}  // namespace

namespace {

// Horizontal and vertical extents of the strokes on page 1 (table borders).
struct Extent {
  double top = 1e9, bottom = -1e9, left = 1e9, right = -1e9;
};
Extent stroke_extent(const Page& page) {
  Extent e;
  for (const auto& item : page.items) {
    if (const auto* s = std::get_if<StrokeItem>(&item)) {
      e.top = std::min({e.top, s->y1, s->y2});
      e.bottom = std::max({e.bottom, s->y1, s->y2});
      e.left = std::min({e.left, s->x1, s->x2});
      e.right = std::max({e.right, s->x1, s->x2});
    }
  }
  return e;
}

std::string table(const std::string& tblpr, const std::string& tcpr = "") {
  // Lines exactly 12 pt with 10 pt after: the paragraph takes 22 pt.
  std::string cell_para = para(run_text("cell"), "<w:spacing w:before=\"0\" w:after=\"200\" w:line=\"240\" w:lineRule=\"exact\"/>");
  return "<w:tbl><w:tblPr><w:tblBorders><w:top w:val=\"single\" w:sz=\"4\"/><w:left w:val=\"single\" w:sz=\"4\"/>"
         "<w:bottom w:val=\"single\" w:sz=\"4\"/><w:right w:val=\"single\" w:sz=\"4\"/></w:tblBorders>" + tblpr +
         "</w:tblPr><w:tblGrid><w:gridCol w:w=\"2880\"/><w:gridCol w:w=\"2880\"/></w:tblGrid><w:tr><w:tc><w:tcPr>" + tcpr +
         "</w:tcPr>" + cell_para + "</w:tc><w:tc>" + cell_para + "</w:tc></w:tr></w:tbl>";
}

TEST(Typesetting, TableRowsHoldTheCellMarginsAndTheLastParagraphsSpace) {
  struct Case {
    const char* what;
    std::string tblpr, tcpr;
    double height;
  } cases[] = {
      {"space after the last paragraph", "", "", 22},
      {"table cell margins", "<w:tblCellMar><w:top w:w=\"72\" w:type=\"dxa\"/><w:bottom w:w=\"72\" w:type=\"dxa\"/></w:tblCellMar>", "",
       22 + 7.2},
      {"one cell's own margins", "", "<w:tcMar><w:top w:w=\"144\" w:type=\"dxa\"/><w:bottom w:w=\"144\" w:type=\"dxa\"/></w:tcMar>",
       22 + 14.4},
  };
  for (const auto& c : cases) {
    Laid l = lay_out(table(c.tblpr, c.tcpr));
    Extent e = stroke_extent(l.pages[0]);
    // The row also holds its top and bottom borders, half a point each.
    EXPECT_NEAR(e.bottom - e.top, c.height + 1, 0.01) << c.what;
  }
}

// A horizontal border takes its width between the rows: the text of the row
// below starts under it, as the first row's text starts under the top border.
TEST(Typesetting, HorizontalBordersTakeRoomBetweenRows) {
  const std::string cell = "<w:tc>" + para(run_text("cell"), "<w:spacing w:before=\"0\" w:after=\"200\" w:line=\"240\" w:lineRule=\"exact\"/>") +
                           "</w:tc>";
  auto both = [](const char* sz) {
    return std::string("<w:top w:val=\"single\" w:sz=\"") + sz + "\"/><w:insideH w:val=\"single\" w:sz=\"" + sz + "\"/>";
  };
  struct Case {
    const char* what;
    std::string borders;
    double pitch;
  } cases[] = {
      {"no borders", "", 22},
      {"half a point", both("4"), 22.5},
      {"three points", both("24"), 25},
  };
  for (const auto& c : cases) {
    Laid l = lay_out("<w:tbl><w:tblPr><w:tblBorders>" + c.borders + "</w:tblBorders></w:tblPr><w:tblGrid><w:gridCol w:w=\"2880\"/>"
                     "</w:tblGrid><w:tr>" + cell + "</w:tr><w:tr>" + cell + "</w:tr><w:tr>" + cell + "</w:tr></w:tbl>");
    std::vector<double> baselines, ys;
    for (const auto& t : text_lines(l.pages)) {
      if (t.text == "cell") baselines.push_back(t.baseline);
    }
    ASSERT_EQ(baselines.size(), 3u) << c.what;
    EXPECT_NEAR(baselines[2] - baselines[1], c.pitch, 0.01) << c.what;
    for (const auto& item : l.pages[0].items) {
      const auto* st = std::get_if<StrokeItem>(&item);
      if (st && st->y1 == st->y2) ys.push_back(st->y1);
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end(), [](double a, double b) { return std::fabs(a - b) < 0.01; }), ys.end());
    if (c.borders.empty()) continue;
    ASSERT_EQ(ys.size(), 3u) << c.what;
    EXPECT_NEAR(baselines[2] - ys[2], baselines[0] - ys[0], 0.01) << c.what << ": the border lies in the lower row's band";
  }
}

// With cell spacing every cell is a box of its own: spacing around it, then its
// borders, then its margins, so no border covers another's and the borders take room.
TEST(Typesetting, CellSpacingStandsCellsApartAndTheirBordersTakeRoom) {
  const std::string cell = "<w:tc>" + para(run_text("cell"), "<w:spacing w:before=\"0\" w:after=\"200\" w:line=\"240\" w:lineRule=\"exact\"/>") +
                           "</w:tc>";
  // Spacing 5 pt; single borders 1 pt on every side of every cell.
  const std::string body =
      "<w:tbl><w:tblPr><w:tblCellSpacing w:w=\"100\" w:type=\"dxa\"/><w:tblBorders><w:top w:val=\"single\" w:sz=\"8\"/>"
      "<w:left w:val=\"single\" w:sz=\"8\"/><w:bottom w:val=\"single\" w:sz=\"8\"/><w:right w:val=\"single\" w:sz=\"8\"/>"
      "<w:insideH w:val=\"single\" w:sz=\"8\"/><w:insideV w:val=\"single\" w:sz=\"8\"/></w:tblBorders></w:tblPr>"
      "<w:tblGrid><w:gridCol w:w=\"2880\"/><w:gridCol w:w=\"2880\"/></w:tblGrid><w:tr>" + cell + cell + "</w:tr><w:tr>" + cell + cell +
      "</w:tr></w:tbl>";
  Laid l = lay_out(body);
  ASSERT_EQ(l.pages.size(), 1u);
  std::vector<PlacedLine> cells;
  for (const auto& t : text_lines(l.pages)) {
    if (t.text == "cell") cells.push_back(t);
  }
  ASSERT_EQ(cells.size(), 4u);
  // Row pitch: spacing 5 + top border 1 + 22 of content + bottom border 1.
  EXPECT_NEAR(cells[2].baseline - cells[0].baseline, 29, 0.01);
  // The first cell's text: the table's edge (out by the margin in this
  // compatibility mode), spacing, border, margin.
  EXPECT_NEAR(cells[0].left, kLeft - 5.4 + 5 + 1 + 5.4, 0.01);
  // The cells' horizontal border lines, top to bottom (the table's own top and
  // bottom, which start at its edge, left out): each row's top and bottom, 1 pt
  // thick, with the spacing between one row's bottom and the next row's top.
  std::vector<double> ys;
  for (const auto& item : l.pages[0].items) {
    const auto* s = std::get_if<StrokeItem>(&item);
    if (s && s->y1 == s->y2 && s->x1 > kLeft - 5.4 + 1 && s->x1 < kLeft + 20 && (ys.empty() || std::fabs(ys.back() - s->y1) > 0.01))
      ys.push_back(s->y1);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end(), [](double a, double b) { return std::fabs(a - b) < 0.01; }), ys.end());
  ASSERT_EQ(ys.size(), 4u);
  EXPECT_NEAR(ys[1] - ys[0], 23, 0.01) << "one cell's top to bottom border";
  EXPECT_NEAR((ys[2] - 0.5) - (ys[1] + 0.5), 5, 0.01) << "the spacing between the rows' borders";
  EXPECT_NEAR(ys[3] - ys[2], 23, 0.01);
}

// The table's own borders (red) and the cells' (blue): with cell spacing there
// is no conflict between them and both show, the table's framing the cells at
// the table's edge; without spacing the cells' borders win at the edge.
TEST(Typesetting, WithCellSpacingTheTablesBordersFrameTheCells) {
  const std::string side = "w:val=\"single\" w:sz=\"8\" w:color=";
  auto sides = [&](const char* color) {
    std::string out;
    for (const char* s : {"top", "left", "bottom", "right"}) out += std::string("<w:") + s + " " + side + "\"" + color + "\"/>";
    return out;
  };
  const std::string cell = "<w:tc><w:tcPr><w:tcBorders>" + sides("0000FF") + "</w:tcBorders></w:tcPr>" +
                           para(run_text("cell"), "<w:spacing w:before=\"0\" w:after=\"0\" w:line=\"240\" w:lineRule=\"exact\"/>") +
                           "</w:tc>";
  const Rgb red{1, 0, 0}, blue{0, 0, 1};
  for (int spacing : {100, 0}) {
    Laid l = lay_out("<w:tbl><w:tblPr><w:tblCellSpacing w:w=\"" + std::to_string(spacing) + "\" w:type=\"dxa\"/><w:tblBorders>" +
                     sides("FF0000") + "</w:tblBorders></w:tblPr><w:tblGrid><w:gridCol w:w=\"2880\"/><w:gridCol w:w=\"2880\"/>"
                     "</w:tblGrid><w:tr>" + cell + cell + "</w:tr><w:tr>" + cell + cell + "</w:tr></w:tbl>");
    ASSERT_EQ(l.pages.size(), 1u);
    Extent frame, cells;
    std::vector<const StrokeItem*> red_sides;
    for (const auto& item : l.pages[0].items) {
      const auto* st = std::get_if<StrokeItem>(&item);
      if (!st) continue;
      Extent& e = st->color == red ? frame : cells;
      ASSERT_TRUE(st->color == red || st->color == blue);
      e.top = std::min({e.top, st->y1, st->y2});
      e.bottom = std::max({e.bottom, st->y1, st->y2});
      e.left = std::min({e.left, st->x1, st->x2});
      e.right = std::max({e.right, st->x1, st->x2});
      if (st->color == red && st->x1 == st->x2) red_sides.push_back(st);
    }
    double frame_side = 0;  // length of the table's left side
    for (const auto* st : red_sides) {
      if (std::fabs(st->x1 - (frame.left + 0.5)) < 0.01) frame_side += std::fabs(st->y2 - st->y1);
    }
    if (spacing == 0) {
      EXPECT_GT(frame.top, frame.bottom) << "no table border shows without spacing";
      continue;
    }
    // Each border is 1 pt and drawn inside its box; the spacing of 5 pt lies
    // between the table's edge and the cells.
    EXPECT_NEAR(cells.left - frame.left, 5, 0.01);
    EXPECT_NEAR(frame.right - cells.right, 5, 0.01);
    EXPECT_NEAR(cells.top - frame.top, 5, 0.01);
    EXPECT_NEAR(frame.bottom - cells.bottom, 5, 0.01);
    EXPECT_NEAR(frame_side, frame.bottom - frame.top, 0.01) << "the sides run the table's whole height";
  }
}

// A row that does not fit under the rows above moves to the next page whole:
// its cells' space before stays, as for a row that starts a page. Only a row
// split across the page break leaves its spacing behind. Rows of 22 pt (10 pt
// before, a 12 pt line) on a body 71 pt tall: three fit, the fourth finds 5 pt.
TEST(Typesetting, ARowMovedToTheNextPageKeepsItsSpaceBefore) {
  std::string rows;
  for (int r = 1; r <= 5; ++r) {
    rows += "<w:tr><w:tc>" + para(run_text("row" + std::to_string(r)),
                                  "<w:spacing w:before=\"200\" w:after=\"0\" w:line=\"240\" w:lineRule=\"exact\"/>") +
            "</w:tc></w:tr>";
  }
  const std::string sect = "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"4300\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" "
                           "w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" w:footer=\"720\"/></w:sectPr>";
  Laid l = lay_out("<w:tbl><w:tblPr/><w:tblGrid><w:gridCol w:w=\"2880\"/></w:tblGrid>" + rows + "</w:tbl>" + sect);
  PlacedLine first = find_line(l.pages, "row1"), moved = find_line(l.pages, "row4"), next = find_line(l.pages, "row5");
  ASSERT_EQ(first.page, 1);
  ASSERT_EQ(moved.page, 2);
  EXPECT_NEAR(moved.baseline, first.baseline, 0.01);
  EXPECT_NEAR(next.baseline - moved.baseline, 22, 0.01);
}

TEST(Typesetting, TablesStandWhereTheirWidthAndCompatibilityModePutThem) {
  auto settings = [](int mode) {
    return std::string("<w:settings ") + kNs + "><w:compat><w:compatSetting w:name=\"compatibilityMode\" "
           "w:uri=\"http://schemas.microsoft.com/office/word\" w:val=\"" + std::to_string(mode) + "\"/></w:compat></w:settings>";
  };
  struct Case {
    const char* what;
    std::string tblpr;
    int mode;
    double left, width;
  } cases[] = {
      // Before Word 2013 the border stands out by the cell margin, so that
      // cell text lines up with the body text.
      {"Word 2010", "", 14, kLeft - 5.4, 288},
      {"Word 2013", "", 15, kLeft, 288},
      {"half the width", "<w:tblW w:w=\"2500\" w:type=\"pct\"/>", 15, kLeft, 234},
      {"a percentage written out", "<w:tblW w:w=\"25%\" w:type=\"pct\"/>", 15, kLeft, 117},
  };
  for (const auto& c : cases) {
    Laid l = lay_out(table(c.tblpr), {{"word/settings.xml", settings(c.mode)}});
    Extent e = stroke_extent(l.pages[0]);
    EXPECT_NEAR(e.left, c.left, 0.01) << c.what;
    EXPECT_NEAR(e.right - e.left, c.width, 0.01) << c.what;
  }
}

// A body table wider than the text keeps its width and reaches into the
// margins (to the right, or both sides when centred); only the paper's width
// caps it. Text width here is 468 pt on 612 pt paper.
TEST(Typesetting, ABodyTableWiderThanTheTextReachesIntoTheMargins) {
  auto wide = [](int twips, const std::string& jc) {
    std::string half = std::to_string(twips / 2);
    return "<w:tbl><w:tblPr><w:tblW w:w=\"" + std::to_string(twips) + "\" w:type=\"dxa\"/>" + jc +
           "<w:tblInd w:w=\"0\" w:type=\"dxa\"/><w:tblBorders><w:top w:val=\"single\" w:sz=\"4\"/><w:left w:val=\"single\" w:sz=\"4\"/>"
           "<w:bottom w:val=\"single\" w:sz=\"4\"/><w:right w:val=\"single\" w:sz=\"4\"/></w:tblBorders></w:tblPr><w:tblGrid>"
           "<w:gridCol w:w=\"" + half + "\"/><w:gridCol w:w=\"" + half + "\"/></w:tblGrid><w:tr><w:tc>" + para(run_text("a")) +
           "</w:tc><w:tc>" + para(run_text("b")) + "</w:tc></w:tr></w:tbl>";
  };
  const std::string settings = std::string("<w:settings ") + kNs + "><w:compat><w:compatSetting w:name=\"compatibilityMode\" "
                               "w:uri=\"http://schemas.microsoft.com/office/word\" w:val=\"15\"/></w:compat></w:settings>";
  struct Case {
    const char* what;
    std::string body;
    double left, width;
  } cases[] = {
      {"left aligned", wide(11040, ""), kLeft, 552},
      {"centred", wide(11040, "<w:jc w:val=\"center\"/>"), kLeft + (468 - 552) / 2.0, 552},
      {"wider than the paper", wide(14400, "<w:jc w:val=\"center\"/>"), 0, 612},
      {"nested in a cell", "<w:tbl><w:tblGrid><w:gridCol w:w=\"4320\"/></w:tblGrid><w:tr><w:tc>" + wide(11040, "") +
                               para("") + "</w:tc></w:tr></w:tbl>", kLeft + 5.4, 216 - 5.4 * 2},
  };
  for (const auto& c : cases) {
    Laid l = lay_out(c.body, {{"word/settings.xml", settings}});
    ASSERT_EQ(l.pages.size(), 1u) << c.what;
    Extent e = stroke_extent(l.pages[0]);
    EXPECT_NEAR(e.right - e.left, c.width, 0.01) << c.what;
    EXPECT_NEAR(e.left, c.left, 0.01) << c.what;
  }
}

}  // namespace

namespace {

TEST(Typesetting, ALineIsAsTallAsTheFontsItsTextAsksFor) {
  // Single spacing: Arial's full line, 1.149 em, whatever font lends the
  // glyphs Arial lacks (Chinese here), and whether it has them or not.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {{"Latin", "plain words"}, {"Chinese in a Latin font", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97"}};
  for (const auto& c : cases) {
    const std::string rpr = "<w:rFonts w:ascii=\"Arial\" w:hAnsi=\"Arial\" w:eastAsia=\"Arial\"/><w:sz w:val=\"20\"/>";
    Laid l = lay_out(para(run_text(c.text + " 1", rpr), "<w:spacing w:after=\"0\"/>") + para(run_text(c.text + " 2", rpr)));
    double pitch = find_line(l.pages, c.text + " 2").baseline - find_line(l.pages, c.text + " 1").baseline;
    EXPECT_NEAR(pitch, 10 * (1854.0 + 434 + 67) / 2048, 0.05) << c.what;
  }
}

}  // namespace

namespace {

TEST(Typesetting, RubyStandsCentredOverItsBaseText) {
  const std::string ruby = "<w:r><w:ruby><w:rubyPr><w:hps w:val=\"10\"/><w:hpsRaise w:val=\"24\"/></w:rubyPr>"
                           "<w:rt><w:r><w:t>guide</w:t></w:r></w:rt><w:rubyBase><w:r><w:rPr><w:sz w:val=\"24\"/></w:rPr>"
                           "<w:t>BASETEXT</w:t></w:r></w:rubyBase></w:ruby></w:r>";
  Laid with = lay_out(para(run_text("before ") + ruby + run_text(" after")));
  Laid without = lay_out(para(run_text("before ") + run_text("BASETEXT", "<w:sz w:val=\"24\"/>") + run_text(" after")));
  PlacedLine guide = find_line(with.pages, "guide"), base = find_line(with.pages, "before");
  ASSERT_EQ(guide.page, 1);
  ASSERT_EQ(base.page, 1);
  EXPECT_EQ(base.text, "before BASETEXT after") << "the guide is not part of the line's text";
  EXPECT_NEAR(base.baseline - guide.baseline, 12, 0.01) << "raised by hpsRaise";
  // Centred over "BASETEXT", which starts after "before ".
  PlacedLine plain = find_line(without.pages, "before");
  EXPECT_GT(guide.left, plain.left + 20);
  EXPECT_LT(guide.right, plain.right - 20);
  // The line makes room for it above.
  EXPECT_GT(base.baseline, plain.baseline + 1);
}

}  // namespace

namespace {

TEST(Typesetting, ANestedTableStandsInItsCellAndItsPlaceholderParagraphTakesNoRoom) {
  auto tbl = [](const std::string& content) {
    return "<w:tbl><w:tblPr><w:tblBorders><w:left w:val=\"single\" w:sz=\"4\"/></w:tblBorders></w:tblPr><w:tblGrid>"
           "<w:gridCol w:w=\"4000\"/></w:tblGrid><w:tr><w:tc>" + content + "</w:tc></w:tr></w:tbl>";
  };
  const std::string tight = "<w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"exact\"/>";
  struct Case {
    const char* what;
    std::string after_nested;
    double gap;  // from "inner"'s baseline to "below"'s
  } cases[] = {{"empty placeholder", para("", tight), 12}, {"a paragraph with text", para(run_text("more"), tight), 24}};
  for (const auto& c : cases) {
    Laid l = lay_out(tbl(tbl(para(run_text("inner"), tight)) + c.after_nested) + para(run_text("below"), tight));
    PlacedLine inner = find_line(l.pages, "inner"), below = find_line(l.pages, "below");
    EXPECT_NEAR(below.baseline - inner.baseline, c.gap, 0.01) << c.what;
    // The outer table stands out by its cell margin (Word before 2013); the
    // nested one starts where its cell's text does.
    std::vector<double> lefts;
    for (const auto& item : l.pages[0].items) {
      if (const auto* s = std::get_if<StrokeItem>(&item); s && s->x1 == s->x2) lefts.push_back(s->x1);
    }
    ASSERT_EQ(lefts.size(), 2u) << c.what;
    EXPECT_NEAR(lefts[0], kLeft, 0.01) << c.what << ": nested (painted first, inside the row)";
    EXPECT_NEAR(lefts[1], kLeft - 5.4, 0.01) << c.what << ": outer";
  }
}

}  // namespace

namespace {

TEST(Typesetting, ANextColumnSectionBreakTakesTheNextColumnOrPage) {
  const std::string two_cols = "<w:cols w:num=\"2\" w:space=\"720\"/>";
  struct Case {
    const char* what;
    std::string first_cols;
    int page;        // where "second" lands
    bool right_col;  // in the right column
  } cases[] = {{"one column: a new page", "", 2, false}, {"two columns: the next column", two_cols, 1, true}};
  for (const auto& c : cases) {
    std::string body = para(run_text("first"), "<w:sectPr>" + c.first_cols + "</w:sectPr>") + para(run_text("second")) +
                       "<w:sectPr><w:type w:val=\"nextColumn\"/>" + c.first_cols + "</w:sectPr>";
    Laid l = lay_out(body);
    PlacedLine second = find_line(l.pages, "second");
    EXPECT_EQ(second.page, c.page) << c.what;
    EXPECT_EQ(second.left > 300, c.right_col) << c.what;
    if (c.right_col) {
      EXPECT_NEAR(second.baseline, find_line(l.pages, "first").baseline, 0.01) << c.what;
    }
  }
}

}  // namespace

namespace {

TEST(Typesetting, AVerticallyMergedCellSpreadsOverItsRows) {
  const std::string tight = "<w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"exact\"/>";
  auto cell = [&](const std::string& merge, const std::string& content, const char* valign = "top") {
    return "<w:tc><w:tcPr>" + merge + "<w:vAlign w:val=\"" + valign + "\"/></w:tcPr>" + content + "</w:tc>";
  };
  auto lines = [&](const std::string& word, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += para(run_text(word + std::to_string(i)), tight);
    return out;
  };
  auto table = [&](const std::string& rows) {
    return "<w:tbl><w:tblGrid><w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"3000\"/></w:tblGrid>" + rows + "</w:tbl>" +
           para(run_text("after"), tight);
  };
  // Three rows of one line each beside a centred merged cell of one line: it
  // sits level with the middle row, and the rows keep their single height.
  {
    Laid l = lay_out(table("<w:tr>" + cell("<w:vMerge w:val=\"restart\"/>", para(run_text("merged"), tight), "center") +
                           cell("", lines("a", 1)) + "</w:tr><w:tr>" + cell("<w:vMerge/>", para("", tight)) + cell("", lines("b", 1)) +
                           "</w:tr><w:tr>" + cell("<w:vMerge/>", para("", tight)) + cell("", lines("c", 1)) + "</w:tr>"));
    EXPECT_NEAR(find_line(l.pages, "merged").baseline, find_line(l.pages, "b0").baseline, 0.01);
    EXPECT_NEAR(find_line(l.pages, "after").baseline - find_line(l.pages, "a0").baseline, 36, 0.01);
  }
  // A merged cell taller than its rows together makes the last of them grow.
  {
    Laid l = lay_out(table("<w:tr>" + cell("<w:vMerge w:val=\"restart\"/>", lines("m", 5)) + cell("", lines("a", 1)) + "</w:tr><w:tr>" +
                           cell("<w:vMerge/>", para("", tight)) + cell("", lines("b", 1)) + "</w:tr>"));
    EXPECT_NEAR(find_line(l.pages, "b0").baseline - find_line(l.pages, "a0").baseline, 12, 0.01) << "the first row stays one line";
    EXPECT_NEAR(find_line(l.pages, "after").baseline - find_line(l.pages, "m0").baseline, 60, 0.01) << "five lines in all";
  }
}

}  // namespace

namespace {

TEST(Typesetting, TheLastPageOfAColumnSectionComesOutLevelAndSpaceEndsAtTheColumnsEnd) {
  const std::string tight = "<w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"exact\"/>";
  // 130 lines of 12 pt in two columns of 54 lines: a page and a bit,
  // followed by a continuous section.
  std::string body;
  for (int i = 0; i < 130; ++i) body += para(run_text("line" + std::to_string(i)), tight);
  body += para("", "<w:sectPr><w:cols w:num=\"2\" w:space=\"720\"/></w:sectPr>" + tight) + para(run_text("closing"), tight) +
          "<w:sectPr><w:type w:val=\"continuous\"/></w:sectPr>";
  Laid l = lay_out(body);
  ASSERT_EQ(l.pages.size(), 2u);
  // Page 2 holds lines 108..129 and the empty paragraph: 23 lines, 12 and 11.
  double lowest_left = 0, lowest_right = 0;
  for (const auto& line : text_lines(l.pages)) {
    if (line.page != 2 || line.text == "closing") continue;
    (line.left < 300 ? lowest_left : lowest_right) = std::max(line.left < 300 ? lowest_left : lowest_right, line.baseline);
  }
  EXPECT_NEAR(lowest_left, lowest_right, 12.01) << "level within a line";
  PlacedLine closing = find_line(l.pages, "closing");
  EXPECT_EQ(closing.page, 2);
  EXPECT_GT(closing.baseline, std::max(lowest_left, lowest_right));
  EXPECT_LT(closing.baseline, std::max(lowest_left, lowest_right) + 30);

  // Space after the last line of a full page ends with the page: no empty page follows.
  std::string full;
  for (int i = 0; i < 54; ++i) full += para(run_text("row" + std::to_string(i)), i == 53 ? "<w:spacing w:after=\"400\" w:line=\"240\" w:lineRule=\"exact\"/>" : tight);
  EXPECT_EQ(lay_out(full).pages.size(), 1u);
}

}  // namespace

namespace {

// The width a paragraph's one line takes, its text set at 10 pt.
double line_width(const std::string& runs, const std::string& ppr) {
  Laid l = lay_out(para(runs, ppr));
  const auto lines = text_lines(l.pages);
  if (lines.size() != 1) return -1;
  return lines[0].right - lines[0].left;
}

// East Asian characters keep a fifth of an em from Latin letters
// (autoSpaceDE) and digits (autoSpaceDN) beside them, on by default; not from
// punctuation, and not where the paragraph turns it off.
TEST(Typesetting, EastAsianTextKeepsALittleRoomFromLatinText) {
  const std::string sz = "<w:sz w:val=\"20\"/>";
  const std::string none = "<w:autoSpaceDE w:val=\"0\"/><w:autoSpaceDN w:val=\"0\"/>";
  struct Case {
    const char* what;
    std::string runs, ppr;
    int gaps;
  } cases[] = {
      {"ideograph, letter", run_text("中A", sz), "", 1},
      {"ideograph, digit", run_text("中1", sz), "", 1},
      {"letter between ideographs", run_text("中A中", sz), "", 2},
      {"kana and a word", run_text("かなABCかな", sz), "", 2},
      {"across runs", run_text("中", sz) + run_text("A", sz), "", 1},
      {"letters off", run_text("中A", sz), "<w:autoSpaceDE w:val=\"0\"/>", 0},
      {"digits off", run_text("中1", sz), "<w:autoSpaceDN w:val=\"0\"/>", 0},
      {"digits off, letters on", run_text("中A1", sz), "<w:autoSpaceDN w:val=\"0\"/>", 1},
      {"punctuation takes none", run_text("中。A、B", sz), "", 0},
      {"Latin text alone", run_text("AB 12", sz), "", 0},
  };
  for (const auto& c : cases) {
    const double with = line_width(c.runs, c.ppr), without = line_width(c.runs, none);
    ASSERT_GT(without, 0) << c.what;
    EXPECT_NEAR(with - without, c.gaps * 2.0, 0.01) << c.what;
  }
}

TEST(Typesetting, LinesDoNotBreakAfterASlashInsideAWord) {
  // At any width the address fits in, "and/or" and the address stay whole on
  // their line; a slash before a space still lets the line break there.
  const std::string text = "the pupils wrote and/or drew their answers at http://example.org/answers/today in the "
                           "hall / and the teacher read them";
  bool broke_at_spaced_slash = false;
  for (int right = 0; right <= 300; right += 9) {
    Laid l = lay_out(para(run_text(text), "<w:ind w:right=\"" + std::to_string(right * 20) + "\"/>"));
    std::string joined;
    for (const auto& line : text_lines(l.pages)) {
      std::string t = line.text;
      while (!t.empty() && t.back() == ' ') t.pop_back();
      EXPECT_TRUE(t.empty() || t.back() != '/' || (t.size() > 1 && t[t.size() - 2] == ' '))
          << "right indent " << right << ": line ends in a slash inside a word: " << t;
      if (t.ends_with(" /")) broke_at_spaced_slash = true;
      joined += t + " ";
    }
    EXPECT_NE(joined.find("and/or"), std::string::npos) << right;
    EXPECT_NE(joined.find("http://example.org/answers/today"), std::string::npos) << right;
  }
  EXPECT_TRUE(broke_at_spaced_slash) << "some width puts the break after the free-standing slash";
}

}  // namespace
