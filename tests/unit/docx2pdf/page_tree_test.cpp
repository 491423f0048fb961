// The page tree that layout produces: positions, order and page breaks checked
// on the items themselves, before any PDF is painted.
#include <gtest/gtest.h>

#include <cairo.h>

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
