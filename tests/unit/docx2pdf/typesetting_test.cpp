// Typesetting against the format's rules and the reference fonts' metrics,
// checked on the page tree: one test per fixed behaviour.
#include <gtest/gtest.h>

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
