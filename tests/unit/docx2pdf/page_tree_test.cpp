// The page tree that layout produces: positions, order and page breaks checked
// on the items themselves, before any PDF is painted.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>

#include "helpers.h"

using namespace docx2pdf;
using namespace docx2pdf_test;

namespace {

std::string para(const std::string& text, const std::string& ppr = "") {
  return "<w:p><w:pPr>" + ppr + "</w:pPr><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

const char* const kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

TEST(PageTree, ItemsComeInReadingOrderHeaderBodyNotesFooter) {
  std::string header = std::string("<w:hdr ") + kNs + ">" + para("HEAD") + "</w:hdr>";
  std::string footer = std::string("<w:ftr ") + kNs + "><w:p><w:r><w:t xml:space=\"preserve\">FOOT </w:t></w:r>"
                       "<w:fldSimple w:instr=\"NUMPAGES\"><w:r><w:t>9</w:t></w:r></w:fldSimple></w:p></w:ftr>";
  std::string notes = std::string("<w:footnotes ") + kNs + "><w:footnote w:id=\"1\"><w:p><w:r><w:t>NOTE</w:t></w:r></w:p>"
                      "</w:footnote></w:footnotes>";
  std::string rels = std::string("<Relationship Id=\"rH\" Type=\"") + kRel + "header\" Target=\"header1.xml\"/>" +
                     "<Relationship Id=\"rF\" Type=\"" + kRel + "footer\" Target=\"footer1.xml\"/>";
  std::string body = "<w:p><w:r><w:t>BODY</w:t></w:r><w:r><w:footnoteReference w:id=\"1\"/></w:r></w:p>" +
                     para("second") + "<w:p><w:r><w:br w:type=\"page\"/><w:t>PAGETWO</w:t></w:r></w:p>" +
                     "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rH\"/>"
                     "<w:footerReference w:type=\"default\" r:id=\"rF\"/></w:sectPr>";
  Laid l = lay_out(body, {{"word/header1.xml", header}, {"word/footer1.xml", footer}, {"word/footnotes.xml", notes}}, rels);
  ASSERT_EQ(l.pages.size(), 2u);
  std::vector<std::string> p1, p2;
  for (const auto& t : text_lines(l.pages)) (t.page == 1 ? p1 : p2).push_back(t.text);
  // The empty line is the piece of the last paragraph before its page break.
  EXPECT_EQ(p1, (std::vector<std::string>{"HEAD", "BODY1", "second", "", "NOTE", "FOOT 2"}));
  EXPECT_EQ(p2, (std::vector<std::string>{"HEAD", "PAGETWO", "FOOT 2"}));
  EXPECT_EQ(l.pages[0].number, 1);
  EXPECT_EQ(l.pages[1].number, 2);
  // Top to bottom on the page as well.
  EXPECT_LT(find_line(l.pages, "HEAD").baseline, find_line(l.pages, "BODY").baseline);
  EXPECT_LT(find_line(l.pages, "second").baseline, find_line(l.pages, "NOTE").baseline);
  EXPECT_LT(find_line(l.pages, "NOTE").baseline, find_line(l.pages, "FOOT").baseline);
}

TEST(PageTree, InlinePicturesStandOnTheBaselineWhereTheirCharacterIs) {
  std::string rels = std::string("<Relationship Id=\"p1\" Type=\"") + kRel + "image\" Target=\"media/a.png\"/>";
  auto picture = "<w:r><w:drawing><wp:inline><wp:extent cx=\"254000\" cy=\"127000\"/><a:graphic><a:graphicData><pic:pic>"
                 "<pic:blipFill><a:blip r:embed=\"p1\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline>"
                 "</w:drawing></w:r>";
  struct Case {
    const char* what;
    std::string ppr;
  } cases[] = {{"left to right", ""}, {"right to left", "<w:bidi/>"}};
  for (const auto& c : cases) {
    std::string body = "<w:p><w:pPr>" + c.ppr + "</w:pPr><w:r><w:t xml:space=\"preserve\">ab </w:t></w:r>" + picture +
                       "<w:r><w:t xml:space=\"preserve\"> cd</w:t></w:r></w:p>";
    Laid l = lay_out(body, {{"word/media/a.png", std::string("\x89PNG\r\n\x1a\n", 8)}}, rels);
    ASSERT_EQ(l.pages.size(), 1u) << c.what;
    const PictureItem* pic = nullptr;
    const TextItem* text = nullptr;
    for (const auto& item : l.pages[0].items) {
      if (auto* p = std::get_if<PictureItem>(&item)) pic = p;
      if (auto* t = std::get_if<TextItem>(&item)) text = t;
    }
    ASSERT_TRUE(pic && text) << c.what;
    EXPECT_DOUBLE_EQ(pic->w, 20) << c.what;
    EXPECT_DOUBLE_EQ(pic->h, 10) << c.what;
    EXPECT_NEAR(pic->y + pic->h, text->baseline, 0.01) << c.what << ": stands on the baseline";
    // "ab " on one side, " cd" on the other: the picture is inside the line, off its ends.
    EXPECT_GT(pic->x, text->x + 5) << c.what;
    EXPECT_LT(pic->x + pic->w, 72 + 468) << c.what;
  }
}

}  // namespace

namespace {

// The paragraph mark ends the last line with its font's height: a line with
// only a picture shorter than that is as tall as a line of text, one with a
// taller picture is as tall as the picture.
TEST(PageTree, ALineWithOnlyAPictureIsAtLeastAsTallAsTheParagraphMark) {
  std::string rels = std::string("<Relationship Id=\"p1\" Type=\"") + kRel + "image\" Target=\"media/a.png\"/>";
  auto picture = [](int emu_high) {
    return "<w:r><w:drawing><wp:inline><wp:extent cx=\"254000\" cy=\"" + std::to_string(emu_high) +
           "\"/><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"p1\"/></pic:blipFill></pic:pic>"
           "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
  };
  // Where the line after a paragraph of `runs` with its mark at `half_points` stands.
  auto next_line = [&](const std::string& runs, int half_points) {
    std::string first = "<w:p><w:pPr><w:spacing w:after=\"0\"/><w:rPr><w:sz w:val=\"" + std::to_string(half_points) +
                        "\"/></w:rPr></w:pPr>" + runs + "</w:p>";
    Laid l = lay_out(first + para("NEXT", "<w:spacing w:after=\"0\"/>"), {{"word/media/a.png", std::string("\x89PNG\r\n\x1a\n", 8)}},
                     rels);
    return find_line(l.pages, "NEXT").baseline;
  };
  const std::string small = picture(25400), tall = picture(635000);  // 2 pt and 50 pt high
  const double text = next_line("<w:r><w:rPr><w:sz w:val=\"40\"/></w:rPr><w:t>x</w:t></w:r>", 40);
  EXPECT_NEAR(next_line(small, 40), text, 0.01) << "a small picture takes a 20 pt mark's line";
  EXPECT_NEAR(next_line(tall, 40), next_line(tall, 16), 0.01) << "a tall picture sets the height alone";
  EXPECT_GT(next_line(tall, 40), text + 20);
}

TEST(PageTree, APageColourFillsEveryPageFirst) {
  std::string body = "<w:p><w:r><w:t>one</w:t><w:br w:type=\"page\"/><w:t>two</w:t></w:r></w:p>";
  struct Case {
    const char* what;
    std::string background;
    bool filled;
  } cases[] = {{"colour", "<w:background w:color=\"FFFFCC\"/>", true}, {"automatic", "<w:background w:color=\"auto\"/>", false},
               {"none", "", false}};
  for (const auto& c : cases) {
    auto pkg = read_package_bytes(make_zip({{"word/document.xml", std::string("<w:document ") + kNs + ">" + c.background +
                                                                       "<w:body>" + body + "</w:body></w:document>"}}));
    ASSERT_TRUE(pkg.ok());
    auto doc = build_document(*pkg);
    ASSERT_TRUE(doc.ok()) << doc.error();
    auto pages = layout_pages(*doc);
    ASSERT_TRUE(pages.ok());
    ASSERT_EQ(pages->size(), 2u);
    for (const auto& page : *pages) {
      const auto* fill = std::get_if<FillItem>(&page.items.front());
      EXPECT_EQ(fill != nullptr, c.filled) << c.what;
      if (fill && c.filled) {
        EXPECT_EQ(fill->color, (Rgb{1, 1, 0.8}));
        EXPECT_DOUBLE_EQ(fill->w, page.width);
        EXPECT_DOUBLE_EQ(fill->h, page.height);
      }
    }
  }
}

}  // namespace

namespace {

std::string anchored_picture(const std::string& pos, const std::string& wrap, const std::string& attrs = "") {
  return "<w:r><w:drawing><wp:anchor " + attrs + ">" + pos +
         "<wp:extent cx=\"1270000\" cy=\"635000\"/>" + wrap +
         "<a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"p1\"/></pic:blipFill></pic:pic></a:graphicData>"
         "</a:graphic></wp:anchor></w:drawing></w:r>";
}

std::string position(const char* h_from, const std::string& h, const char* v_from, const std::string& v) {
  return std::string("<wp:positionH relativeFrom=\"") + h_from + "\">" + h + "</wp:positionH><wp:positionV relativeFrom=\"" +
         v_from + "\">" + v + "</wp:positionV>";
}

std::string offset(int emu) { return "<wp:posOffset>" + std::to_string(emu) + "</wp:posOffset>"; }
std::string aligned(const char* a) { return std::string("<wp:align>") + a + "</wp:align>"; }

TEST(PageTree, FloatsStandWhereTheirAnchorSaysAndTextKeepsClearOfThem) {
  const std::string rels = std::string("<Relationship Id=\"p1\" Type=\"") + kRel + "image\" Target=\"media/a.png\"/>";
  struct Case {
    const char* what;
    std::string float_xml;
    double x, y;        // where the 100 x 50 pt picture goes
    double text_below;  // the anchor paragraph's first baseline is below this
    bool behind;
  } cases[] = {
      {"from the page, no wrap", anchored_picture(position("page", offset(1270000), "page", offset(2540000)), "<wp:wrapNone/>"), 100,
       200, 72, false},
      {"centred in the margins", anchored_picture(position("margin", aligned("center"), "margin", aligned("top")), "<wp:wrapNone/>"),
       72 + (468 - 100) / 2.0, 72, 72, false},
      {"below its paragraph's top, text above and below",
       anchored_picture(position("column", offset(0), "paragraph", offset(127000)), "<wp:wrapTopAndBottom/>"), 72, 82, 132, false},
      {"wrapped around: kept clear too", anchored_picture(position("column", offset(0), "paragraph", offset(0)),
                                                          "<wp:wrapSquare wrapText=\"bothSides\"/>", "distB=\"127000\""),
       72, 72, 132, false},
      {"behind the text", anchored_picture(position("page", offset(0), "page", offset(0)), "<wp:wrapNone/>", "behindDoc=\"1\""), 0,
       0, 72, true},
  };
  for (const auto& c : cases) {
    Laid l = lay_out("<w:p>" + c.float_xml + "<w:r><w:t>Anchor line</w:t></w:r></w:p>", {{"word/media/a.png", "\x89PNG"}}, rels);
    ASSERT_EQ(l.pages.size(), 1u) << c.what;
    const auto& items = l.pages[0].items;
    std::size_t pic_at = items.size(), text_at = items.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (std::holds_alternative<PictureItem>(items[i]) && pic_at == items.size()) pic_at = i;
      if (std::holds_alternative<TextItem>(items[i]) && text_at == items.size()) text_at = i;
    }
    ASSERT_LT(pic_at, items.size()) << c.what;
    const auto& pic = std::get<PictureItem>(items[pic_at]);
    EXPECT_NEAR(pic.x, c.x, 0.01) << c.what;
    EXPECT_NEAR(pic.y, c.y, 0.01) << c.what;
    EXPECT_DOUBLE_EQ(pic.w, 100) << c.what;
    EXPECT_DOUBLE_EQ(pic.h, 50) << c.what;
    EXPECT_EQ(pic_at < text_at, c.behind) << c.what;
    PlacedLine line = find_line(l.pages, "Anchor line");
    EXPECT_GT(line.baseline, c.text_below) << c.what;
    EXPECT_LT(line.baseline, c.text_below + 20) << c.what;
  }
}

// A rule (a line shape text wraps around) that lies inside the space between
// two paragraphs leaves the next one where the spacing puts it; one that
// reaches into the next paragraph's first line pushes it below.
TEST(PageTree, AFloatInsideTheSpaceBetweenParagraphsPushesNothing) {
  struct Case {
    const char* what;
    const char* top;  // of the rule, from its paragraph's top
    bool pushed;
  } cases[] = {{"inside the space", "17pt", false}, {"across the next line", "27pt", true}};
  const std::string sp = "<w:spacing w:after=\"240\" w:line=\"240\" w:lineRule=\"exact\"/>";
  for (const auto& c : cases) {
    std::string rule = std::string("<w:r><w:pict><v:shape type=\"#_x0000_t32\" style=\"position:absolute;margin-left:0;margin-top:") +
                       c.top + ";width:400pt;height:0\" strokeweight=\"4pt\"><w10:wrap type=\"tight\"/></v:shape></w:pict></w:r>";
    Laid l = lay_out("<w:p><w:pPr>" + sp + "</w:pPr>" + rule + "<w:r><w:t>With a rule</w:t></w:r></w:p>" +
                     "<w:p><w:pPr>" + sp + "</w:pPr><w:r><w:t>Next one</w:t></w:r></w:p>");
    PlacedLine first = find_line(l.pages, "With a rule"), next = find_line(l.pages, "Next one");
    ASSERT_EQ(next.page, 1) << c.what;
    // Exact 12 pt lines and 12 pt after: the next line is 24 pt below.
    if (c.pushed) EXPECT_GT(next.baseline - first.baseline, 24.5) << c.what;
    else EXPECT_NEAR(next.baseline - first.baseline, 24, 0.01) << c.what;
  }
}

TEST(PageTree, AFramesParagraphsGoToItsPlaceAndTextAfterKeepsClear) {
  const std::string frame = "<w:framePr w:w=\"2880\" w:h=\"1440\" w:hRule=\"exact\" w:wrap=\"notBeside\" w:hAnchor=\"page\" "
                            "w:vAnchor=\"page\" w:x=\"4320\" w:y=\"2880\"/>";
  Laid l = lay_out("<w:p><w:r><w:t>Framed text</w:t></w:r><w:pPr>" + frame + "</w:pPr></w:p>" +
                   "<w:p><w:pPr>" + frame + "</w:pPr><w:r><w:t>More framed</w:t></w:r></w:p>" +
                   "<w:p><w:r><w:t>Body first</w:t></w:r></w:p>");
  PlacedLine framed = find_line(l.pages, "Framed text"), more = find_line(l.pages, "More framed"), body = find_line(l.pages, "Body first");
  EXPECT_NEAR(framed.left, 216, 0.01) << "at x = 3 in on the page";
  EXPECT_GT(framed.baseline, 144);
  EXPECT_GT(more.baseline, framed.baseline) << "the frame's paragraphs stack inside it";
  EXPECT_NEAR(more.left, 216, 0.01);
  // The body starts at the top margin, above the frame, which it does not reach.
  EXPECT_NEAR(body.left, 72, 0.01);
  EXPECT_LT(body.baseline, 144);
}

TEST(PageTree, AFrameAlignedVerticallyStandsInItsAnchorsArea) {
  // Five paragraphs, then a framed one aligned to the bottom, then one more.
  // Letter page, one-inch margins: the text area ends at y = 720.
  struct Case {
    const char* what;
    const char* anchor;
    double bottom;  // below which the frame's line may not go; NAN: where its own paragraph would be
  } cases[] = {
      {"no anchor: the margins", "", 720},
      {"the margins", "w:vAnchor=\"margin\"", 720},
      {"the page", "w:vAnchor=\"page\"", 792},
      // Text anchors take no alignment: the frame stays at its paragraph.
      {"the text", "w:vAnchor=\"text\"", NAN},
  };
  for (const auto& c : cases) {
    std::string body;
    for (int i = 0; i < 5; ++i) body += para("above " + std::to_string(i));
    body += para("Framed", std::string("<w:framePr w:w=\"2880\" w:wrap=\"around\" w:hAnchor=\"margin\" w:xAlign=\"right\" ") +
                               "w:yAlign=\"bottom\" " + c.anchor + "/>");
    body += para("after");
    Laid l = lay_out(body);
    const PlacedLine framed = find_line(l.pages, "Framed"), above = find_line(l.pages, "above 4");
    const double pitch = above.baseline - find_line(l.pages, "above 3").baseline;
    ASSERT_EQ(framed.page, 1) << c.what;
    EXPECT_NEAR(framed.left, 540 - 144, 0.01) << c.what;
    if (std::isnan(c.bottom)) {
      EXPECT_NEAR(framed.baseline, above.baseline + pitch, 0.01) << c.what;
    } else {
      EXPECT_LT(framed.baseline, c.bottom) << c.what;
      EXPECT_GT(framed.baseline, c.bottom - 20) << c.what;
    }
    EXPECT_GT(framed.baseline, above.baseline + 1) << c.what << ": not over the text above";
  }
}

}  // namespace

namespace {

TEST(PageTree, AFootersFloatStandsFromTheMarginsWhateverColumnTheBodyIsIn) {
  std::string footer = std::string("<w:ftr ") + kNs + "><w:p><w:r><w:pict><v:rect style=\"position:absolute;margin-left:100pt;"
                       "margin-top:0;width:50pt;height:10pt\" fillcolor=\"#FF0000\" stroked=\"f\"/></w:pict></w:r></w:p></w:ftr>";
  std::string rels = std::string("<Relationship Id=\"rF\" Type=\"") + kRel + "footer\" Target=\"footer1.xml\"/>";
  std::string body;
  for (int i = 0; i < 80; ++i) body += para("line " + std::to_string(i));  // into the second column
  body += "<w:sectPr><w:footerReference w:type=\"default\" r:id=\"rF\"/><w:cols w:num=\"2\" w:space=\"720\"/></w:sectPr>";
  Laid l = lay_out(body, {{"word/footer1.xml", footer}}, rels);
  ASSERT_GE(l.pages.size(), 1u);
  int found = 0;
  for (const auto& item : l.pages[0].items) {
    if (const auto* f = std::get_if<FillItem>(&item); f && f->color == (Rgb{1, 0, 0})) {
      EXPECT_NEAR(f->x, 72 + 100, 0.01);
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
}

}  // namespace

namespace {

// Distances between the baselines of the body's lines "a", "b" and "c", and
// of the header's two lines.
struct Pitches {
  double ab, bc, header;
};

Pitches pitches_under(const std::string& grid, const std::string& b_ppr = "", const std::string& spacing = "",
                      const std::string& b_rpr = "") {
  std::string header = std::string("<w:hdr ") + kNs + ">" + para("HEAD") + para("TWO") + "</w:hdr>";
  std::string rels = std::string("<Relationship Id=\"rH\" Type=\"") + kRel + "header\" Target=\"header1.xml\"/>";
  std::string body = para("a", spacing) + "<w:p><w:pPr>" + b_ppr + spacing + "</w:pPr><w:r><w:rPr>" + b_rpr +
                     "</w:rPr><w:t>b</w:t></w:r></w:p>" + para("c", spacing) +
                     "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rH\"/>" + grid + "</w:sectPr>";
  Laid l = lay_out(body, {{"word/header1.xml", header}}, rels);
  const double a = find_line(l.pages, "a").baseline, b = find_line(l.pages, "b").baseline;
  return {b - a, find_line(l.pages, "c").baseline - b,
          find_line(l.pages, "TWO").baseline - find_line(l.pages, "HEAD").baseline};
}

// A header or footer taller than its margin pushes the body's edge to its own
// edge, and no further: the body's first (last) line sits against the header's
// last (footer's first) line as two lines of one paragraph would.
TEST(PageTree, TheBodyStartsRightUnderAHeaderTallerThanItsMargin) {
  const std::string tight = "<w:spacing w:before=\"0\" w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/>";
  auto part = [&](const char* tag, const char* first, const char* second) {
    return std::string("<w:") + tag + " " + kNs + ">" + para(first, tight) + para(second, tight) + "</w:" + tag + ">";
  };
  std::string rels = std::string("<Relationship Id=\"rH\" Type=\"") + kRel + "header\" Target=\"header1.xml\"/>" +
                     "<Relationship Id=\"rF\" Type=\"" + kRel + "footer\" Target=\"footer1.xml\"/>";
  std::string body;
  for (int i = 0; i < 80; ++i) body += para("line" + std::to_string(i), tight);
  body += "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rH\"/><w:footerReference w:type=\"default\" r:id=\"rF\"/>"
          "<w:pgSz w:w=\"12240\" w:h=\"15840\"/>"
          "<w:pgMar w:top=\"200\" w:right=\"1440\" w:bottom=\"200\" w:left=\"1440\" w:header=\"400\" w:footer=\"400\"/></w:sectPr>";
  Laid l = lay_out(body, {{"word/header1.xml", part("hdr", "HEAD", "TWO")}, {"word/footer1.xml", part("ftr", "FOOT", "LAST")}},
                   rels);
  const double pitch = find_line(l.pages, "TWO").baseline - find_line(l.pages, "HEAD").baseline;
  ASSERT_GT(pitch, 10);
  EXPECT_NEAR(find_line(l.pages, "line0").baseline - find_line(l.pages, "TWO").baseline, pitch, 0.01);
  // The page's last body line, against the footer.
  PlacedLine last_body;
  for (const auto& t : text_lines(l.pages)) {
    if (t.page == 1 && t.text.rfind("line", 0) == 0) last_body = t;
  }
  const double foot = find_line(l.pages, "FOOT").baseline;
  EXPECT_LE(foot - last_body.baseline, 2 * pitch - 0.01) << "no room for another line between body and footer";
  EXPECT_GE(foot - last_body.baseline, pitch - 0.01);
}

// A VML group is no shape of its own: no box around it. Its connector lines
// stand where its coordinate space maps them, flips included.
TEST(PageTree, AVmlGroupDrawsItsLinesInItsOwnCoordinates) {
  auto group = [](const std::string& flip) {
    return "<w:p><w:r><w:pict><v:group style=\"position:absolute;margin-left:36pt;margin-top:100pt;width:100pt;height:50pt;"
           "mso-position-horizontal-relative:page;mso-position-vertical-relative:page\" coordorigin=\"100,200\" "
           "coordsize=\"1000,500\"><v:shape type=\"#_x0000_t32\" style=\"position:absolute;left:600;top:200;width:500;"
           "height:250" + flip + "\" strokecolor=\"#ff0000\"/><v:oval style=\"position:absolute;left:100;top:200;"
           "width:200;height:200\" fillcolor=\"#00ff00\" stroked=\"f\"/></v:group></w:pict></w:r></w:p>";
  };
  struct Case {
    const char* what;
    std::string flip;
    double x1, y1, x2, y2;
  } cases[] = {
      {"down to the right", "", 86, 100, 136, 125},
      {"flipped upright", ";flip:y", 86, 125, 136, 100},
  };
  for (const auto& c : cases) {
    Laid l = lay_out(group(c.flip) + para("text"));
    std::vector<StrokeItem> strokes;
    for (const auto& item : l.pages.at(0).items) {
      if (const auto* st = std::get_if<StrokeItem>(&item)) strokes.push_back(*st);
    }
    ASSERT_EQ(strokes.size(), 1u) << c.what;
    EXPECT_NEAR(strokes[0].x1, c.x1, 0.01) << c.what;
    EXPECT_NEAR(strokes[0].y1, c.y1, 0.01) << c.what;
    EXPECT_NEAR(strokes[0].x2, c.x2, 0.01) << c.what;
    EXPECT_NEAR(strokes[0].y2, c.y2, 0.01) << c.what;
    EXPECT_EQ(strokes[0].color, (Rgb{1, 0, 0})) << c.what;
  }
}

TEST(PageTree, BodyLinesKeepToADocumentGridOfLines) {
  const Pitches natural = pitches_under("");
  const double nat = natural.ab;
  ASSERT_GT(nat, 10);
  ASSERT_LT(nat, 16);  // the default 11 pt text is shorter than the grid below
  const std::string lines = "<w:docGrid w:type=\"lines\" w:linePitch=\"400\"/>";  // 20 pt
  // From the baseline of "a" to that of "c": the descent of "a", the height of
  // "b" and the part of the line of "c" above its baseline. "a" and "c" share
  // their font, so on the grid that is the height of "b" plus one grid line.
  struct Case {
    const char* what;
    std::string grid, b_ppr, spacing, b_rpr;
    double a_to_c;
  } cases[] = {
      {"lines", lines, "", "", "", 40},
      {"lines and characters", "<w:docGrid w:type=\"linesAndChars\" w:linePitch=\"400\"/>", "", "", "", 40},
      {"no type: no grid", "<w:docGrid w:linePitch=\"400\"/>", "", "", "", 2 * nat},
      {"a paragraph off the grid", lines, "<w:snapToGrid w:val=\"0\"/>", "", "", nat + 20},
      {"double spacing takes two grid lines", lines, "", "<w:spacing w:line=\"480\" w:lineRule=\"auto\"/>", "", 80},
      {"exact spacing stays exact", lines, "", "<w:spacing w:line=\"260\" w:lineRule=\"exact\"/>", "", 26},
      {"a font taller than a grid line takes two", lines, "", "", "<w:sz w:val=\"40\"/>", 60},
  };
  for (const auto& c : cases) {
    Pitches p = pitches_under(c.grid, c.b_ppr, c.spacing, c.b_rpr);
    EXPECT_NEAR(p.ab + p.bc, c.a_to_c, 0.01) << c.what;
    // Headers stand outside the grid.
    EXPECT_NEAR(p.header, natural.header, 0.01) << c.what;
  }
}

}  // namespace

namespace {

// Horizontal and vertical strokes of the first page, top to bottom.
struct Strokes {
  std::vector<double> across;  // y of each horizontal stroke
  double left_reach = 0;       // total length of the strokes down the left side
  double left_top = 1e9, left_bottom = 0;
};

Strokes strokes_of(const std::string& body) {
  Laid l = lay_out(body);
  Strokes s;
  for (const auto& item : l.pages.at(0).items) {
    const auto* st = std::get_if<StrokeItem>(&item);
    if (!st) continue;
    if (st->y1 == st->y2) {
      s.across.push_back(st->y1);
    } else if (st->x1 < 100) {
      s.left_reach += st->y2 - st->y1;
      s.left_top = std::min(s.left_top, st->y1);
      s.left_bottom = std::max(s.left_bottom, st->y2);
    }
  }
  std::sort(s.across.begin(), s.across.end());
  return s;
}

TEST(PageTree, ParagraphsWithTheSameBordersShareOneBox) {
  const std::string box = "<w:pBdr><w:top w:val=\"single\" w:sz=\"8\"/><w:left w:val=\"single\" w:sz=\"8\"/>"
                          "<w:bottom w:val=\"single\" w:sz=\"8\"/><w:right w:val=\"single\" w:sz=\"8\"/>";
  const std::string spaced = "<w:spacing w:after=\"200\"/>";
  const std::string plain = box + "</w:pBdr>" + spaced;
  const std::string with_between = box + "<w:between w:val=\"single\" w:sz=\"8\"/></w:pBdr>" + spaced;
  struct Case {
    const char* what;
    std::string first_ppr, second_ppr;
    std::size_t across;  // horizontal strokes: top, between and bottom borders
    bool sides_unbroken;
  } cases[] = {
      {"same borders: one box", plain, plain, 2, true},
      {"a between border parts them inside the box", with_between, with_between, 3, true},
      {"another indent: two boxes", plain, plain + "<w:ind w:left=\"720\"/>", 4, false},
      {"other borders: two boxes", plain, "<w:pBdr><w:top w:val=\"single\" w:sz=\"16\"/></w:pBdr>" + spaced, 3, false},
  };
  for (const auto& c : cases) {
    Strokes s = strokes_of(para("one", c.first_ppr) + para("two", c.second_ppr) + para("after"));
    EXPECT_EQ(s.across.size(), c.across) << c.what;
    if (c.sides_unbroken) {
      // The left side runs from the top border to the bottom one without a gap,
      // through the space between the paragraphs.
      EXPECT_NEAR(s.left_reach, s.left_bottom - s.left_top, 0.01) << c.what;
      EXPECT_NEAR(s.left_top, s.across.front(), 1.0) << c.what;
      EXPECT_NEAR(s.left_bottom, s.across.back(), 1.0) << c.what;
    }
  }
}

}  // namespace

namespace {

TEST(PageTree, AContinuousSectionsFirstParagraphKeepsItsSpaceBefore) {
  // One column, then two in a continuous section whose first paragraph is "heading".
  auto heading_drop = [](const std::string& heading_ppr) {
    std::string body = para("above") + "<w:p><w:pPr><w:sectPr/></w:pPr></w:p>" +
                       para("heading", heading_ppr) + para("text") +
                       "<w:sectPr><w:type w:val=\"continuous\"/><w:cols w:num=\"2\" w:space=\"720\"/></w:sectPr>";
    Laid l = lay_out(body);
    const PlacedLine above = find_line(l.pages, "above"), heading = find_line(l.pages, "heading");
    EXPECT_EQ(heading.page, 1);
    return heading.baseline - above.baseline;
  };
  const std::string before = "<w:spacing w:before=\"400\"/>";  // 20 pt
  // On the same page below earlier text, the space stays.
  EXPECT_NEAR(heading_drop(before) - heading_drop(""), 20, 0.01);

  // That space lies above both columns: text that a column break moves on
  // starts level with the heading, not 20 pt above it.
  for (const std::string& ppr : {before, std::string()}) {
    std::string body = para("above") + "<w:p><w:pPr><w:sectPr/></w:pPr></w:p>" + para("heading", ppr) +
                       "<w:p><w:r><w:t>left</w:t><w:br w:type=\"column\"/><w:t>right</w:t></w:r></w:p>" +
                       "<w:sectPr><w:type w:val=\"continuous\"/><w:cols w:num=\"2\" w:space=\"720\"/></w:sectPr>";
    Laid l = lay_out(body);
    const PlacedLine heading = find_line(l.pages, "heading"), right = find_line(l.pages, "right");
    EXPECT_EQ(right.page, 1);
    EXPECT_GT(right.x, heading.x + 100);
    EXPECT_NEAR(right.baseline, heading.baseline, 0.01) << ppr;
  }
}

}  // namespace

namespace {

TEST(PageTree, AParagraphBorderStandsItsOwnDistanceFromTheText) {
  // How far the paragraph after one with a 1 pt top and bottom border sits,
  // for a border distance (w:space, in points) of `space`.
  auto next_at = [](const char* space) {
    const std::string b = std::string("w:val=\"single\" w:sz=\"8\" w:space=\"") + space + "\"";
    Laid l = lay_out(para("boxed", "<w:pBdr><w:top " + b + "/><w:bottom " + b + "/></w:pBdr>") + para("next"));
    return find_line(l.pages, "next").baseline - find_line(l.pages, "boxed").baseline;
  };
  const double none = next_at("0");
  // The bottom border's distance adds below the text; the top one's is above it.
  EXPECT_NEAR(next_at("10") - none, 10, 0.01);
  EXPECT_NEAR(next_at("4") - none, 4, 0.01);
}

}  // namespace

namespace {

TEST(PageTree, OddAndEvenSectionStartsGoByThePageNumber) {
  // A first section of one or two pages, then a section that must start on an
  // odd or even page, with or without restarting its page numbers. Odd and
  // even are the numbers the pages show: a blank page goes in only when the
  // section's first page would show a number of the wrong kind.
  struct Case {
    const char* what;
    int first_pages;
    const char* type;
    const char* numbering;  // inside the second section's sectPr
    std::vector<int> numbers;  // what each page shows; a blank page included
    int section_page;          // the page (1-based) where the second section begins
  } cases[] = {
      {"odd after one page", 1, "oddPage", "", {1, 2, 3}, 3},
      {"odd, numbers restart at 1", 1, "oddPage", "<w:pgNumType w:start=\"1\"/>", {1, 1}, 2},
      {"odd, numbers restart at 2", 2, "oddPage", "<w:pgNumType w:start=\"2\"/>", {1, 2, 3, 2}, 4},
      {"even after one page", 1, "evenPage", "", {1, 2}, 2},
      {"even after two pages", 2, "evenPage", "", {1, 2, 3, 4}, 4},
      {"even, numbers restart at 4", 2, "evenPage", "<w:pgNumType w:start=\"4\"/>", {1, 2, 4}, 3},
  };
  for (const auto& c : cases) {
    std::string body = para("first");
    for (int i = 1; i < c.first_pages; ++i) body += "<w:p><w:r><w:br w:type=\"page\"/><w:t>more</w:t></w:r></w:p>";
    body += "<w:p><w:pPr><w:sectPr/></w:pPr></w:p>" + para("second") + "<w:sectPr><w:type w:val=\"" + c.type + "\"/>" +
            c.numbering + "</w:sectPr>";
    Laid l = lay_out(body);
    std::vector<int> numbers;
    for (const auto& p : l.pages) numbers.push_back(p.number);
    EXPECT_EQ(numbers, c.numbers) << c.what;
    EXPECT_EQ(find_line(l.pages, "second").page, c.section_page) << c.what;
  }
}

}  // namespace
