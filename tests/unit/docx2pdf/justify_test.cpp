// Justification of Arabic text by kashida: where each word's join is
// lengthened, and how the alignments share a line's room between the joins,
// the letters and the spaces.
#include <gtest/gtest.h>

#include <hb.h>
#include <pango/pango.h>

#include <algorithm>
#include <cmath>

#include "docx2pdf/layout/justify.h"
#include "helpers.h"

using namespace docx2pdf;
using namespace docx2pdf_test;

namespace {

TEST(Kashida, EachWordLengthensTheJoinTheRulesPrefer) {
  // "|" marks the join to lengthen: the kashida goes right before the letter after it.
  struct Case {
    const char* what;
    const char* marked;
  } cases[] = {
      {"after seen, before all else", "مدرس|ة"},
      {"after seen, not inside lam-alef", "س|لام"},
      {"a typed tatweel first", "كـ|تاب"},
      {"sad in the word's middle", "تص|دير"},
      {"before a final teh marbuta", "ثق|ة"},
      {"before a final dal", "محم|د"},
      {"before a final alef", "هن|ا"},
      {"before a medial beh ahead of a final reh", "ت|بر"},
      {"before a final waw, with marks on the letter before", "دَعُ|و"},
      {"before any other final letter", "كت|ب"},
      {"the latest of the best kind", "مسلس|ل"},
      {"none inside lam-alef", "لا"},
      {"none in a word without joins", "دار"},
      {"Latin words have none", "word"},
      {"one per word", "كت|ب ف|ي مدرس|ة"},
  };
  for (const auto& c : cases) {
    std::string text;
    std::vector<int> want;
    for (const char* p = c.marked; *p; ++p) {
      if (*p == '|') want.push_back(static_cast<int>(text.size()));
      else text += *p;
    }
    EXPECT_EQ(detail::kashida_points(text, 0, static_cast<int>(text.size())), want) << c.what;
  }
}

const std::string kArabic =
    "وعندما يكفل للمراهقين الحق في التعبير عن آرائهم بحرية في جميع المسائل التي تمسهم فإن ذلك يساعد على بناء الثقة "
    "والمسؤولية لديهم ويعزز مشاركتهم في المجتمع والسلام وعندما يكفل للمراهقين الحق في التعبير عن آرائهم بحرية ";

// One line of the page tree, with where its room went.
struct Line {
  double left = 0, right = 0;  // its content on the page
  double kashida = 0;          // the width of the tatweels in it
  double widest = 0;           // the longest join, in tatweels' width
  int joins = 0;               // joins lengthened
  std::string text;
};

std::vector<Line> lines_of(const Laid& l) {
  std::vector<Line> out;
  for (const auto& item : l.pages.at(0).items) {
    const auto* t = std::get_if<TextItem>(&item);
    if (!t) continue;
    Line line;
    line.left = t->x + t->line->content_left();
    line.right = t->x + t->line->content_right();
    line.text = t->line->text();
    for (GSList* r = t->line->line()->runs; r; r = r->next) {
      auto* run = static_cast<PangoGlyphItem*>(r->data);
      hb_codepoint_t tatweel = 0;
      if (!hb_font_get_nominal_glyph(pango_font_get_hb_font(run->item->analysis.font), 0x0640, &tatweel)) continue;
      double join = 0;
      for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
        if (run->glyphs->glyphs[i].glyph == tatweel) {
          join += run->glyphs->glyphs[i].geometry.width / double(PANGO_SCALE);
        } else if (join > 0) {
          line.widest = std::max(line.widest, join);
          line.kashida += join;
          ++line.joins;
          join = 0;
        }
      }
    }
    out.push_back(line);
  }
  return out;
}

Laid arabic(const char* jc, const std::string& text = kArabic) {
  return lay_out("<w:p><w:pPr><w:bidi/><w:jc w:val=\"" + std::string(jc) + "\"/></w:pPr><w:r><w:rPr><w:rtl/><w:sz w:val=\"24\"/>"
                 "<w:szCs w:val=\"24\"/></w:rPr><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>");
}

TEST(Kashida, JustifiedArabicLinesTakeTheirRoomInTheJoinsAsTheAlignmentAllows) {
  // Letter page, one-inch margins; 12 pt text, so the low length is 6 pt a
  // join, the medium one 18 pt. Many words to a line: the joins take it all
  // (up to those lengths), and every line but the last reaches both margins,
  // a distributed one the last as well.
  const std::vector<Line> ragged = lines_of(arabic("right"));
  ASSERT_GE(ragged.size(), 3u);
  struct Case {
    const char* jc;
    double longest;  // a join may grow by this much at most; 0: no limit
    bool last_filled;
  } cases[] = {{"both", 6, false},        {"lowKashida", 6, false}, {"mediumKashida", 18, false},
               {"highKashida", 0, false}, {"distribute", 0, true}};
  for (const auto& c : cases) {
    const std::vector<Line> lines = lines_of(arabic(c.jc));
    ASSERT_EQ(lines.size(), ragged.size()) << c.jc << ": the lines break where they did";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, ragged[i].text) << c.jc << " line " << i;
      EXPECT_NEAR(lines[i].right, 540, 0.01) << c.jc << " line " << i;
      if (i + 1 == lines.size() && !c.last_filled) {
        EXPECT_GT(lines[i].left, 72 + 1) << c.jc << " line " << i;
        EXPECT_EQ(lines[i].kashida, 0) << c.jc << " line " << i;
        continue;
      }
      EXPECT_NEAR(lines[i].left, 72, 0.01) << c.jc << " line " << i;
      const double room = (540 - 72) - (ragged[i].right - ragged[i].left);
      ASSERT_GT(lines[i].joins, 0) << c.jc << " line " << i;
      const double reach = c.longest > 0 ? std::min(room, lines[i].joins * c.longest) : room;
      EXPECT_NEAR(lines[i].kashida, reach, 0.01) << c.jc << " line " << i;
      if (c.longest > 0) EXPECT_LE(lines[i].widest, c.longest + 0.01) << c.jc << " line " << i;
    }
  }
}

TEST(Kashida, TheRoomBeyondTheJoinsLimitGoesToTheSpaces) {
  // Three words before a line break, one of them with a join: the line is
  // justified, with far more room than one join takes at the lower lengths
  // (10 pt text: 5 pt and 15 pt).
  const std::string runs = "<w:r><w:rPr><w:rtl/></w:rPr><w:t xml:space=\"preserve\">كتب دار ورد</w:t><w:br/><w:t>زاد</w:t></w:r>";
  struct Case {
    const char* jc;
    double join;  // NAN: the whole room
  } cases[] = {{"lowKashida", 5}, {"mediumKashida", 15}, {"highKashida", NAN}};
  for (const auto& c : cases) {
    Laid l = lay_out("<w:p><w:pPr><w:bidi/><w:jc w:val=\"" + std::string(c.jc) + "\"/></w:pPr>" + runs + "</w:p>");
    const std::vector<Line> lines = lines_of(l);
    ASSERT_EQ(lines.size(), 2u) << c.jc;
    EXPECT_NEAR(lines[0].left, 72, 0.01) << c.jc;
    EXPECT_NEAR(lines[0].right, 540, 0.01) << c.jc;
    EXPECT_EQ(lines[0].joins, 1) << c.jc;
    if (std::isnan(c.join)) EXPECT_GT(lines[0].kashida, 300) << c.jc;
    else EXPECT_NEAR(lines[0].kashida, c.join, 0.01) << c.jc;
  }
}

TEST(Distribute, LettersStandApartEvenlyOnEveryLine) {
  // A short last line too reaches both margins, its letters set apart, not
  // only its one space widened.
  auto first_word = [](const char* jc) {
    Laid l = lay_out("<w:p><w:pPr><w:jc w:val=\"" + std::string(jc) + "\"/></w:pPr><w:r><w:t xml:space=\"preserve\">short line</w:t></w:r></w:p>");
    const auto* t = std::get_if<TextItem>(&l.pages.at(0).items.at(0));
    EXPECT_TRUE(t) << jc;
    std::vector<double> advances;
    if (!t) return std::make_pair(Line{}, advances);
    auto* run = static_cast<PangoGlyphItem*>(t->line->line()->runs->data);
    for (int i = 0; i < 6; ++i) advances.push_back(run->glyphs->glyphs[i].geometry.width / double(PANGO_SCALE));
    return std::make_pair(lines_of(l).at(0), advances);
  };
  const auto [ragged, natural] = first_word("left");
  const auto [spread, apart] = first_word("distribute");
  EXPECT_GT(ragged.right, 72 + 10);
  EXPECT_LT(ragged.right, 540 - 100);
  EXPECT_NEAR(spread.left, 72, 0.01);
  EXPECT_NEAR(spread.right, 540, 0.01);
  // "short " : every letter and the space after it gain the same.
  const double gain = apart[0] - natural[0];
  EXPECT_GT(gain, 10);
  for (std::size_t i = 1; i < apart.size(); ++i) EXPECT_NEAR(apart[i] - natural[i], gain, 0.01) << i;
}

TEST(Kashida, OnlyArabicLettersStretchInARightToLeftLine) {
  // Hebrew joins nothing: its justified lines widen their spaces alone, and a
  // distributed line of it keeps its letters together.
  std::string hebrew;
  for (int i = 0; i < 12; ++i) hebrew += "שלום עולם ומה שלומך היום ";
  for (const char* jc : {"both", "highKashida", "distribute"}) {
    const std::vector<Line> lines = lines_of(arabic(jc, hebrew));
    ASSERT_GE(lines.size(), 2u) << jc;
    EXPECT_NEAR(lines[0].left, 72, 0.01) << jc;
    EXPECT_NEAR(lines[0].right, 540, 0.01) << jc;
    for (const auto& line : lines) EXPECT_EQ(line.kashida, 0) << jc;
  }
}

}  // namespace
