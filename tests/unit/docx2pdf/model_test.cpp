// The document model: styles, numbering, fields, sections and tables as the
// layout will see them, read from small packages built here.
#include <gtest/gtest.h>

#include <cmath>

#include "docx2pdf/fonts.h"
#include "docx2pdf/layout/layouter.h"
#include "docx2pdf/read/model.h"
#include "helpers.h"

using namespace docx2pdf;
using namespace docx2pdf_test;

namespace {

// Uses EXPECT rather than ASSERT, so a failed read or build is reported and the test goes on with
// an empty Document; the caller's ASSERT on body size then stops it.
Document build(const std::string& body, std::map<std::string, std::string> extra = {}, const std::string& rels = "") {
  auto pkg = read_package_bytes(make_docx(body, std::move(extra), rels));
  EXPECT_TRUE(pkg.ok()) << pkg.error();
  auto doc = build_document(*pkg);
  EXPECT_TRUE(doc.ok()) << doc.error();
  return doc.ok() ? std::move(doc.value()) : Document{};
}

// Flattens a paragraph for comparison: text inlines as written, a page-number field as # and a
// page-count field as %. Every other inline kind adds nothing.
std::string text_of(const Paragraph& p) {
  std::string s;
  for (const auto& i : p.inlines) {
    if (i.kind == InlineKind::Text) s += i.text;
    if (i.kind == InlineKind::PageNumber) s += "#";
    if (i.kind == InlineKind::PageCount) s += "%";
  }
  return s;
}

// pPr and rPr are always emitted, empty when no properties are given. xml:space preserve keeps
// leading and trailing blanks in the text.
std::string para(const std::string& text, const std::string& ppr = "", const std::string& rpr = "") {
  return "<w:p><w:pPr>" + ppr + "</w:pPr><w:r><w:rPr>" + rpr + "</w:rPr><w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r></w:p>";
}

std::string styles(const std::string& inner) {
  return std::string("<w:styles ") + kNs + ">" + inner + "</w:styles>";
}

TEST(Numbers, FormatsEveryListFormat) {
  struct Case {
    int n;
    const char* fmt;
    const char* want;
  } cases[] = {
      {1, "decimal", "1"},      {12, "decimal", "12"},     {1, "lowerLetter", "a"},   {26, "lowerLetter", "z"},
      {27, "lowerLetter", "aa"}, {3, "upperLetter", "C"},  {4, "lowerRoman", "iv"},   {1994, "upperRoman", "MCMXCIV"},
      {7, "decimalZero", "07"},  {0, "lowerRoman", "0"},   {5, "none", ""},           {9, "somethingNew", "9"},
  };
  // Worked cases: 27 in lowerLetter gives aa, because letters repeat after z instead of carrying
  // like digits. 0 has no roman form and falls back to 0. none gives an empty label, an unknown
  // format name falls back to decimal, and decimalZero pads 7 to 07.
  for (const auto& c : cases) EXPECT_EQ(format_number(c.n, c.fmt), c.want) << c.n << " " << c.fmt;
}

TEST(Fonts, MapsOfficeFamiliesToShippedSubstitutes) {
  struct Case {
    const char* office;
    const char* want_prefix;
  } cases[] = {
      {"Calibri", "Carlito"},
      {"Cambria", "Caladea"},
      {"Arial", "Liberation Sans"},
      {"Times New Roman", "Liberation Serif"},
      {"Courier New", "Liberation Mono"},
      {"calibri", "Carlito"},
      {"", "Liberation Sans"},
      {"Frobnicate Serif", "Frobnicate Serif,Liberation Serif"},
      {"Fancy Mono", "Fancy Mono,Liberation Mono"},
      {"Some Display Face", "Some Display Face,Liberation Sans"},
      {"Evil,Family", "EvilFamily,Liberation Sans"},
  };
  // Lookup ignores case, and an empty name gets the sans default. An unknown family keeps its own
  // name first and gains a serif, mono or sans fallback picked by the words in its name. A comma
  // inside a name is removed, since the result is itself a comma-separated list.
  for (const auto& c : cases) EXPECT_EQ(map_family(c.office), c.want_prefix) << c.office;
}

TEST(Styles, ResolveDefaultsChainsAndDirectFormatting) {
  // The paragraph chain runs docDefaults, Normal, Base, Child. The character style Strong turns
  // bold off over the paragraph style's bold, and LoopA and LoopB each name the other as basedOn.
  std::string st = styles(
      "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Arial\"/><w:sz w:val=\"20\"/></w:rPr></w:rPrDefault>"
      "<w:pPrDefault><w:pPr><w:spacing w:after=\"100\"/></w:pPr></w:pPrDefault></w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:rPr><w:color w:val=\"112233\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Base\"><w:basedOn w:val=\"Normal\"/><w:pPr><w:jc w:val=\"center\"/></w:pPr>"
      "<w:rPr><w:b/><w:sz w:val=\"40\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Child\"><w:basedOn w:val=\"Base\"/><w:rPr><w:i/></w:rPr></w:style>"
      "<w:style w:type=\"character\" w:styleId=\"Strong\"><w:rPr><w:u w:val=\"double\"/><w:b w:val=\"0\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"LoopA\"><w:basedOn w:val=\"LoopB\"/><w:rPr><w:strike/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"LoopB\"><w:basedOn w:val=\"LoopA\"/><w:pPr><w:jc w:val=\"right\"/></w:pPr></w:style>");
  Document d = build(
      para("plain") +
          "<w:p><w:pPr><w:pStyle w:val=\"Child\"/></w:pPr><w:r><w:t>styled</w:t></w:r>"
          "<w:r><w:rPr><w:rStyle w:val=\"Strong\"/></w:rPr><w:t>strong</w:t></w:r>"
          "<w:r><w:rPr><w:sz w:val=\"16\"/><w:highlight w:val=\"yellow\"/><w:vanish/></w:rPr><w:t>hidden</w:t></w:r></w:p>" +
          para("loop", "<w:pStyle w:val=\"LoopA\"/>") + para("gone", "<w:rPr><w:vanish/></w:rPr>", "<w:vanish/>"),
      {{"word/styles.xml", st}});
  // The hidden run in the second paragraph is dropped while its paragraph stays. Only the last
  // paragraph, hidden in both its run and its mark, disappears, leaving three blocks.
  ASSERT_EQ(d.body.size(), 3u) << "a paragraph hidden down to its mark takes no room";
  const Paragraph& plain = *d.body[0].para;
  ASSERT_EQ(plain.inlines.size(), 1u);
  // The font and size 20 half-points, which is 10 pt, come from docDefaults. The colour comes from
  // the default paragraph style Normal, and spacing after 100 twips is 5 pt.
  EXPECT_EQ(plain.inlines[0].style.font, "Arial");
  EXPECT_DOUBLE_EQ(plain.inlines[0].style.size_pt, 10);
  EXPECT_EQ(plain.inlines[0].style.color, "112233");
  EXPECT_DOUBLE_EQ(plain.style.space_after, 5);

  const Paragraph& child = *d.body[1].para;
  EXPECT_EQ(child.style.align, Align::Center);
  ASSERT_EQ(child.inlines.size(), 2u) << "hidden text must not be rendered";
  // Bold and size 40 half-points (20 pt) come from Base, italic from Child, and the colour from
  // Normal two levels up.
  EXPECT_TRUE(child.inlines[0].style.bold);
  EXPECT_TRUE(child.inlines[0].style.italic);
  EXPECT_DOUBLE_EQ(child.inlines[0].style.size_pt, 20);
  EXPECT_EQ(child.inlines[0].style.color, "112233");
  // The character style's explicit b val 0 beats the bold inherited from the paragraph style.
  EXPECT_FALSE(child.inlines[1].style.bold);
  EXPECT_EQ(child.inlines[1].style.underline, Underline::Double);
  EXPECT_EQ(text_of(child), "styledstrong");

  // A basedOn cycle ends; both styles of the loop still apply.
  const Paragraph& loop = *d.body[2].para;
  // Right alignment from LoopB and strike from LoopA both reach the paragraph, even though each
  // style is based on the other.
  EXPECT_EQ(loop.style.align, Align::Right);
  EXPECT_TRUE(loop.inlines[0].style.strike);
}

TEST(Styles, ReadParagraphGeometry) {
  // Twips divide by 20: left 720 gives 36, hanging 360 gives a first-line offset of -18, and
  // before 240 gives 12. An auto line of 480 is a multiple, 480/240 = 2.0, while exact 300 and
  // atLeast 400 are points, 15 and 20. Values with units, 1in and 2.54cm, both give 72 pt.
  Document d = build(
      para("a", "<w:ind w:left=\"720\" w:hanging=\"360\" w:right=\"1in\"/><w:spacing w:before=\"240\" w:line=\"480\" w:lineRule=\"auto\"/>") +
      para("b", "<w:spacing w:line=\"300\" w:lineRule=\"exact\"/><w:jc w:val=\"both\"/><w:bidi/>") +
      para("c", "<w:spacing w:line=\"400\" w:lineRule=\"atLeast\"/><w:ind w:firstLine=\"2.54cm\"/>"
                "<w:pBdr><w:bottom w:val=\"single\" w:sz=\"12\" w:color=\"00FF00\"/><w:top w:val=\"nil\"/></w:pBdr>"));
  ASSERT_EQ(d.body.size(), 3u);
  const ParaStyle& a = d.body[0].para->style;
  EXPECT_DOUBLE_EQ(a.ind_left, 36);
  EXPECT_DOUBLE_EQ(a.ind_first, -18);
  EXPECT_DOUBLE_EQ(a.ind_right, 72);
  EXPECT_DOUBLE_EQ(a.space_before, 12);
  EXPECT_EQ(a.line_rule, LineRule::Auto);
  EXPECT_DOUBLE_EQ(a.line, 2.0);
  const ParaStyle& b = d.body[1].para->style;
  EXPECT_EQ(b.line_rule, LineRule::Exact);
  EXPECT_DOUBLE_EQ(b.line, 15);
  EXPECT_EQ(b.align, Align::Justify);
  EXPECT_TRUE(b.bidi);
  const ParaStyle& c = d.body[2].para->style;
  EXPECT_EQ(c.line_rule, LineRule::AtLeast);
  EXPECT_DOUBLE_EQ(c.line, 20);
  EXPECT_NEAR(c.ind_first, 72, 0.01);
  // Border sz is in eighths of a point, so 12 gives 1.5. A nil border reads as absent, the same as
  // an unstated one.
  EXPECT_DOUBLE_EQ(c.border_bottom.width_pt, 1.5);
  EXPECT_EQ(c.border_bottom.color, "00FF00");
  EXPECT_FALSE(c.border_top.present());
  EXPECT_FALSE(a.border_bottom.present());
}


// Line spacing is one setting of value and rule: where a paragraph states
// either, the other takes its default instead of the style's.
TEST(Styles, LineSpacingValueAndRuleGoTogether) {
  // The document default is 276 auto, which is 276/240 = 1.15 lines; the Exact style sets 300
  // twips exact, which is 15 pt.
  std::string st = styles(
      "<w:docDefaults><w:pPrDefault><w:pPr><w:spacing w:line=\"276\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
      "</w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Exact\"><w:pPr><w:spacing w:line=\"300\" w:lineRule=\"exact\"/></w:pPr>"
      "</w:style>");
  struct Case {
    const char* ppr;
    LineRule rule;
    double line;
  } cases[] = {
      {"", LineRule::Auto, 1.15},
      {"<w:spacing w:after=\"0\"/>", LineRule::Auto, 1.15},
      {"<w:spacing w:lineRule=\"auto\"/>", LineRule::Auto, 1.0},
      {"<w:spacing w:line=\"360\"/>", LineRule::Auto, 1.5},
      {"<w:pStyle w:val=\"Exact\"/>", LineRule::Exact, 15},
      {"<w:pStyle w:val=\"Exact\"/><w:spacing w:line=\"480\"/>", LineRule::Auto, 2.0},
      {"<w:pStyle w:val=\"Exact\"/><w:spacing w:lineRule=\"auto\"/>", LineRule::Auto, 1.0},
      {"<w:pStyle w:val=\"Exact\"/><w:spacing w:lineRule=\"atLeast\"/>", LineRule::AtLeast, 12},
  };
  for (const auto& c : cases) {
    Document d = build(para("x", c.ppr), {{"word/styles.xml", st}});
    ASSERT_EQ(d.body.size(), 1u) << c.ppr;
    EXPECT_EQ(d.body[0].para->style.line_rule, c.rule) << c.ppr;
    EXPECT_NEAR(d.body[0].para->style.line, c.line, 1e-9) << c.ppr;
  }
}
TEST(Numbering, LabelsFollowLevelsStartsAndRestarts) {
  // Abstract list 0 starts level 0 at 3 as %1., level 1 at 1 as %1.%2), and level 2 in upper roman
  // with no start stated. numIds 1 and 2 both use it, and 2 overrides level 0's start to 1. numId
  // 3 is a bullet list whose level font is Symbol.
  std::string numbering = std::string("<w:numbering ") + kNs + ">"
      "<w:abstractNum w:abstractNumId=\"0\">"
      "<w:lvl w:ilvl=\"0\"><w:start w:val=\"3\"/><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/>"
      "<w:pPr><w:ind w:left=\"720\" w:hanging=\"360\"/></w:pPr></w:lvl>"
      "<w:lvl w:ilvl=\"1\"><w:start w:val=\"1\"/><w:numFmt w:val=\"lowerLetter\"/><w:lvlText w:val=\"%1.%2)\"/></w:lvl>"
      "<w:lvl w:ilvl=\"2\"><w:numFmt w:val=\"upperRoman\"/><w:lvlText w:val=\"(%3)\"/></w:lvl>"
      "</w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/>"
      "<w:lvlText w:val=\"\xEF\x82\xB7\"/><w:rPr><w:rFonts w:ascii=\"Symbol\"/></w:rPr></w:lvl></w:abstractNum>"
      "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
      "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"0\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"1\"/></w:lvlOverride></w:num>"
      "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"1\"/></w:num>"
      "</w:numbering>";
  auto item = [](int num, int lvl) {
    return para("x", "<w:numPr><w:ilvl w:val=\"" + std::to_string(lvl) + "\"/><w:numId w:val=\"" + std::to_string(num) + "\"/></w:numPr>");
  };
  // Traced: 3., then level 1 counts a) and b) under it, and level 2 gives (I). Back at level 0 the
  // count moves to 4. and level 1 restarts at a). numId 2 counts 1. and 2. from its override, then
  // come the bullet, no label for the plain paragraph, and 3. for the final numId 1 item.
  Document d = build(item(1, 0) + item(1, 1) + item(1, 1) + item(1, 2) + item(1, 0) + item(1, 1) + item(2, 0) + item(2, 0) +
                         item(3, 0) + para("plain") + item(1, 0),
                     {{"word/numbering.xml", numbering}});
  std::vector<std::string> labels;
  for (const auto& b : d.body) labels.push_back(b.para->label);
  std::vector<std::string> want = {"3.", "3.a)", "3.b)", "(I)", "4.", "4.a)", "1.", "2.", "\xE2\x80\xA2", "", "3."};
  EXPECT_EQ(labels, want);
  // The level's indentation applies; its Symbol font takes a font that holds
  // the Unicode bullet it became.
  EXPECT_DOUBLE_EQ(d.body[0].para->style.ind_left, 36);
  EXPECT_DOUBLE_EQ(d.body[0].para->style.ind_first, -18);
  EXPECT_EQ(map_family(d.body[8].para->label_style.font), "OpenSymbol,DejaVu Sans");
}

TEST(Fields, ShowResultsAndNeverInstructions) {
  // Expected text: the HYPERLINK field shows its result, there; MERGEFIELD its cached «Name»; the
  // hyperlink element its run. Both PAGE fields, complex and simple, become # whatever result they
  // store, and NUMPAGES becomes %. The deleted run is dropped and the inserted one kept.
  Document d = build(
      "<w:p><w:r><w:t xml:space=\"preserve\">Go </w:t></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>HYPERLINK \"http://x\"</w:instrText></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>there</w:t></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"
      "<w:fldSimple w:instr=\" MERGEFIELD Name \"><w:r><w:t>«Name»</w:t></w:r></w:fldSimple>"
      "<w:hyperlink r:id=\"rX\"><w:r><w:t xml:space=\"preserve\"> link</w:t></w:r></w:hyperlink>"
      "<w:r><w:t xml:space=\"preserve\"> page </w:t></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> PAGE </w:instrText></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>99</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"
      "<w:fldSimple w:instr=\"PAGE\"><w:r><w:t>77</w:t></w:r></w:fldSimple>"
      "<w:fldSimple w:instr=\" NUMPAGES \\* MERGEFORMAT \"><w:r><w:t>5</w:t></w:r></w:fldSimple>"
      "<w:fldSimple w:instr=\"PAGEREF _Toc1 \\h\"><w:r><w:t>3</w:t></w:r></w:fldSimple>"
      "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:ins><w:r><w:t>!</w:t></w:r></w:ins></w:p>");
  ASSERT_EQ(d.body.size(), 1u);
  // PAGEREF keeps its stored result: only PAGE and NUMPAGES are ours to fill in.
  EXPECT_EQ(text_of(*d.body[0].para), "Go there«Name» link page ##%3!");
  // Expected true because the paragraph holds a NUMPAGES field.
  EXPECT_TRUE(d.uses_page_count);
}

TEST(Sections, ReadPageGeometryBreaksAndHeaderInheritance) {
  // The header relationship goes in through the rels argument, because make_docx writes
  // relationships only for its four known parts.
  std::string hdr = std::string("<w:hdr ") + kNs + ">" + para("HEAD") + "</w:hdr>";
  std::string rels =
      "<Relationship Id=\"rH\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/header\" Target=\"header1.xml\"/>";
  // The first sectPr sits in a paragraph's pPr and closes section 0 together with that paragraph.
  // The body-level sectPr at the end describes section 1.
  Document d = build(
      para("one") +
          "<w:p><w:pPr><w:sectPr><w:headerReference w:type=\"default\" r:id=\"rH\"/><w:pgSz w:w=\"12240\" w:h=\"15840\"/>"
          "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" w:footer=\"720\"/>"
          "</w:sectPr></w:pPr></w:p>" +
          "<w:p><w:r><w:t>before</w:t><w:br w:type=\"page\"/><w:t>after</w:t></w:r></w:p>" +
          "<w:sectPr><w:type w:val=\"continuous\"/><w:pgSz w:w=\"16838\" w:h=\"11906\" w:orient=\"landscape\"/>"
          "<w:cols w:num=\"2\" w:space=\"360\"/><w:titlePg/></w:sectPr>",
      {{"word/header1.xml", hdr}}, rels);
  ASSERT_EQ(d.sections.size(), 2u);
  // 12240 twips / 20 = 612 pt. The landscape section's 16838 and 11906 twips are also divided by
  // 20.
  EXPECT_DOUBLE_EQ(d.sections[0].page_w, 612);
  EXPECT_DOUBLE_EQ(d.sections[1].page_w, 16838 / 20.0);
  EXPECT_DOUBLE_EQ(d.sections[1].page_h, 11906 / 20.0);
  EXPECT_EQ(d.sections[1].columns, 2);
  EXPECT_EQ(d.sections[1].start, SectionStart::Continuous);
  EXPECT_TRUE(d.sections[1].title_page);
  // header[0] is an index into headers_footers and must be non-negative before it is used below.
  ASSERT_GE(d.sections[0].header[0], 0);
  EXPECT_EQ(d.sections[1].header[0], d.sections[0].header[0]) << "headers carry over to later sections";
  EXPECT_EQ(text_of(*d.headers_footers[static_cast<std::size_t>(d.sections[0].header[0])].blocks[0].para), "HEAD");
  ASSERT_EQ(d.body.size(), 4u);
  // Blocks 0 and 1 are "one" and the empty paragraph that carries the first sectPr.
  EXPECT_EQ(d.body[0].section, 0);
  EXPECT_EQ(d.body[1].section, 0);
  // The page break splits its paragraph into two pieces of the next section.
  EXPECT_EQ(d.body[2].section, 1);
  EXPECT_EQ(d.body[2].para->break_after, BreakKind::Page);
  EXPECT_EQ(text_of(*d.body[2].para), "before");
  // continues marks the second piece as the rest of the same source paragraph.
  EXPECT_TRUE(d.body[3].para->continues);
  EXPECT_EQ(text_of(*d.body[3].para), "after");
}

// A page break is content of its line: with nothing after it, its paragraph
// ends on that page, unless the settings move the mark on
// (splitPgBreakAndParaMark). Lost, the rule leaves an empty line at the top of
// every page that follows a break.
TEST(Sections, APageBreakWithNothingAfterItEndsItsParagraph) {
  // Adds the splitPgBreakAndParaMark compatibility flag to a settings part.
  const std::string split = std::string("<w:settings ") + kNs +
                            "><w:compat><w:splitPgBreakAndParaMark/></w:compat></w:settings>";
  struct Case {
    const char* what;
    std::string runs;
    bool split_setting;
    std::vector<std::string> pieces;  // text of each piece, in order
  } cases[] = {
      {"break alone", "<w:r><w:br w:type=\"page\"/></w:r>", false, {""}},
      {"break after text", "<w:r><w:t>one</w:t><w:br w:type=\"page\"/></w:r>", false, {"one"}},
      {"break, then an empty run", "<w:r><w:t>one</w:t><w:br w:type=\"page\"/></w:r><w:r><w:t></w:t></w:r>", false, {"one"}},
      {"text after the break", "<w:r><w:t>one</w:t><w:br w:type=\"page\"/><w:t>two</w:t></w:r>", false, {"one", "two"}},
      {"mark moved on by the settings", "<w:r><w:t>one</w:t><w:br w:type=\"page\"/></w:r>", true, {"one", ""}},
      {"a column break keeps its mark's line", "<w:r><w:t>one</w:t><w:br w:type=\"column\"/></w:r>", false, {"one", ""}},
  };
  // Each case is followed by a paragraph "next", so body holds the case's pieces plus one. The
  // first piece must carry the break whether or not another piece follows.
  for (const auto& c : cases) {
    std::map<std::string, std::string> extra;
    if (c.split_setting) extra["word/settings.xml"] = split;
    Document d = build("<w:p>" + c.runs + "</w:p>" + para("next"), extra);
    ASSERT_EQ(d.body.size(), c.pieces.size() + 1) << c.what;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(text_of(*d.body[i].para), c.pieces[i]) << c.what;
    EXPECT_NE(d.body[0].para->break_after, BreakKind::None) << c.what;
    EXPECT_EQ(text_of(*d.body.back().para), "next") << c.what;
  }
}

// tcPr is always emitted, empty by default.
std::string cell(const std::string& content, const std::string& tcpr = "") {
  return "<w:tc><w:tcPr>" + tcpr + "</w:tcPr>" + content + "</w:tc>";
}

TEST(Tables, ReadGridMergesAndBorders) {
  // Grid widths are twips, so 2000 and 3000 give 100 and 150 pt; top border sz 8 eighths gives 1
  // pt; row height 600 gives 30 pt. The first row's cell spans both columns; the second row starts
  // a vertical merge that the third row's bare vMerge continues.
  Document d = build(
      "<w:tbl><w:tblPr><w:tblBorders><w:top w:val=\"single\" w:sz=\"8\" w:color=\"FF0000\"/><w:insideV w:val=\"nil\"/></w:tblBorders></w:tblPr>"
      "<w:tblGrid><w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"3000\"/></w:tblGrid>"
      "<w:tr><w:trPr><w:trHeight w:val=\"600\" w:hRule=\"exact\"/><w:cantSplit/></w:trPr>" +
      cell(para("A"), "<w:gridSpan w:val=\"2\"/><w:shd w:fill=\"EEEEEE\"/>") + "</w:tr>" +
      "<w:tr>" + cell(para("B"), "<w:vMerge w:val=\"restart\"/>") + cell(para("C")) + "</w:tr>" +
      "<w:tr>" + cell(para(""), "<w:vMerge/>") + cell(para("D"), "<w:tcBorders><w:bottom w:val=\"double\" w:sz=\"4\"/></w:tcBorders>") +
      "</w:tr></w:tbl>");
  ASSERT_EQ(d.body.size(), 1u);
  ASSERT_TRUE(d.body[0].table);
  const Table& t = *d.body[0].table;
  EXPECT_EQ(t.grid_pt, (std::vector<double>{100, 150}));
  EXPECT_DOUBLE_EQ(t.borders.top.width_pt, 1);
  EXPECT_EQ(t.borders.top.color, "FF0000");
  EXPECT_FALSE(t.borders.inside_v.present());
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0].cells[0].grid_span, 2);
  EXPECT_EQ(t.rows[0].cells[0].shading, "EEEEEE");
  EXPECT_TRUE(t.rows[0].height_exact);
  EXPECT_DOUBLE_EQ(t.rows[0].height_pt, 30);
  EXPECT_TRUE(t.rows[0].cant_split);
  EXPECT_EQ(t.rows[1].cells[0].vmerge, VMerge::Restart);
  EXPECT_EQ(t.rows[2].cells[0].vmerge, VMerge::Continue);
  // A cell's bottom border is optional and is set only where tcBorders states it; here the double
  // border is sz 4, half a point.
  ASSERT_TRUE(t.rows[2].cells[1].bottom.has_value());
  EXPECT_GT(t.rows[2].cells[1].bottom->width_pt, 0);
}

TEST(Tables, RefuseNestingBeyondTheBound) {
  std::string inner = para("deep");
  // Each pass wraps the content so far in one more table, so kMaxTableNesting + 1 passes go one
  // level past the bound. The package still reads, and only build_document refuses it.
  for (int i = 0; i < kMaxTableNesting + 1; ++i) inner = "<w:tbl><w:tr><w:tc>" + inner + "</w:tc></w:tr></w:tbl><w:p/>";
  auto pkg = read_package_bytes(make_docx(inner));
  ASSERT_TRUE(pkg.ok());
  auto doc = build_document(*pkg);
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().find("nests tables deeper"), std::string::npos) << doc.error();

  std::string ok_inner = para("deep");
  // Five levels of nesting build without error.
  for (int i = 0; i < 5; ++i) ok_inner = "<w:tbl><w:tr><w:tc>" + ok_inner + "</w:tc></w:tr></w:tbl><w:p/>";
  auto ok_pkg = read_package_bytes(make_docx(ok_inner));
  EXPECT_TRUE(build_document(*ok_pkg).ok());
}

TEST(Model, ReadsStrictNamespacesAndTextBoxes) {
  // A Strict main document: different namespace URIs, jc end, ind start, b true, and a page size
  // written in centimetres.
  std::string strict_doc =
      "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://purl.oclc.org/ooxml/wordprocessingml/main\" "
      "xmlns:wp=\"http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing\" "
      "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
      "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"><w:body>"
      "<w:p><w:pPr><w:jc w:val=\"end\"/><w:ind w:start=\"1440\"/></w:pPr><w:r><w:rPr><w:b w:val=\"true\"/></w:rPr><w:t>Strict text</w:t></w:r>"
      "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wp:anchor><wp:extent cx=\"1\" cy=\"1\"/>"
      "<wps:wsp><wps:txbx><w:txbxContent><w:p><w:r><w:t>In the box</w:t></w:r></w:p></w:txbxContent></wps:txbx></wps:wsp>"
      "</wp:anchor></w:drawing></mc:Choice><mc:Fallback><w:pict><w:p><w:r><w:t>fallback copy</w:t></w:r></w:p></w:pict></mc:Fallback>"
      "</mc:AlternateContent></w:r></w:p>"
      "<w:sectPr><w:pgSz w:w=\"21cm\" w:h=\"29.7cm\"/></w:sectPr></w:body></w:document>";
  // Only the main part is zipped, with no content types or relationships, and the reader is
  // expected to find word/document.xml by its path.
  std::string bytes = make_zip({{"word/document.xml", strict_doc}});
  auto pkg = read_package_bytes(bytes);
  ASSERT_TRUE(pkg.ok());
  auto doc = build_document(*pkg);
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_EQ(doc->body.size(), 1u);
  EXPECT_EQ(text_of(*doc->body[0].para), "Strict text");
  EXPECT_TRUE(doc->body[0].para->inlines[0].style.bold);
  // Without bidi, end aligns right and start indents the left side; 1440 twips = 72 pt.
  EXPECT_EQ(doc->body[0].para->style.align, Align::Right);
  EXPECT_DOUBLE_EQ(doc->body[0].para->style.ind_left, 72);
  // The anchored text box floats from its paragraph, with the Choice's text only.
  ASSERT_EQ(doc->body[0].para->floats.size(), 1u);
  const auto& box = doc->body[0].para->floats[0]->blocks;
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(text_of(*box[0].para), "In the box");
  // 21 cm is 21 / 2.54 × 72 ≈ 595.3 pt.
  EXPECT_NEAR(doc->sections[0].page_w, 595.3, 0.1);
}

TEST(Model, RefusesBadMainDocuments) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> parts;
    const char* error_part;
  } cases[] = {
      {"no document", {{"word/styles.xml", "<w:styles/>"}}, "no main document"},
      {"doctype", {{"word/document.xml", "<!DOCTYPE x [<!ENTITY e SYSTEM \"http://example.invalid/\">]><w:document/>"}}, "DOCTYPE"},
      {"not xml", {{"word/document.xml", "<w:document><w:body>"}}, "not well-formed"},
      {"not wordprocessing", {{"word/document.xml", "<html/>"}}, "not a WordprocessingML"},
  };
  // Every package reads; the failure is expected from build_document, with the case's phrase
  // somewhere in its error text.
  for (const auto& c : cases) {
    auto pkg = read_package_bytes(make_zip(c.parts));
    ASSERT_TRUE(pkg.ok()) << c.name;
    auto doc = build_document(*pkg);
    ASSERT_FALSE(doc.ok()) << c.name;
    EXPECT_NE(doc.error().find(c.error_part), std::string::npos) << c.name << ": " << doc.error();
  }
  // A DTD in any other part refuses the document too.
  auto pkg = read_package_bytes(make_docx(para("x"), {{"word/styles.xml", "<!DOCTYPE s><w:styles/>"}}));
  ASSERT_TRUE(pkg.ok());
  auto doc = build_document(*pkg);
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().find("DOCTYPE"), std::string::npos);
}

}  // namespace

namespace {

TEST(Model, ContextualSpacingDropsSpaceBetweenParagraphsOfOneStyle) {
  std::string st = styles(
      "<w:style w:type=\"paragraph\" w:styleId=\"List\"><w:pPr><w:spacing w:before=\"200\" w:after=\"200\"/>"
      "<w:contextualSpacing/></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Body\"><w:pPr><w:spacing w:before=\"200\" w:after=\"200\"/></w:pPr></w:style>");
  auto p = [](const char* style) { return para("x", std::string("<w:pStyle w:val=\"") + style + "\"/>"); };
  // Spaces add up here, so that only contextual spacing takes any away.
  std::string additive = std::string("<w:settings ") + kNs + "><w:compat><w:doNotUseHTMLParagraphAutoSpacing/></w:compat></w:settings>";
  Document d = build(p("Body") + p("List") + p("List") + p("List") + p("Body"), {{"word/styles.xml", st}, {"word/settings.xml", additive}});
  ASSERT_EQ(d.body.size(), 5u);
  std::vector<std::pair<double, double>> got;
  for (const auto& b : d.body) got.emplace_back(b.para->style.space_before, b.para->style.space_after);
  // Before and after 200 twips are 10 pt. Between two List paragraphs, both the earlier one's
  // after and the later one's before go to 0. Next to a Body paragraph both stay, so the first
  // List keeps its before and the last keeps its after.
  std::vector<std::pair<double, double>> want = {{10, 10}, {10, 0}, {0, 0}, {0, 10}, {10, 10}};
  EXPECT_EQ(got, want);
}

TEST(Model, HugeParagraphsAreCutIntoBoundedPiecesWithoutLosingText) {
  std::string word = "abc\xC3\xA9 ";  // includes a two-byte character, so cuts must respect UTF-8
  std::string big;
  while (big.size() < 5 * kMaxParagraphBytes) big += word;
  // Words of six bytes each are added until the text is at least five times the bound. The text is
  // followed by a separate paragraph, next.
  Document d = build("<w:p><w:r><w:t xml:space=\"preserve\">" + big + "</w:t></w:r></w:p>" + para("next"));
  // At least five pieces from the big paragraph, plus next.
  ASSERT_GE(d.body.size(), 6u);
  std::string joined;
  for (std::size_t i = 0; i + 1 < d.body.size(); ++i) {
    const Paragraph& p = *d.body[i].para;
    std::string t = text_of(p);
    // A piece may run to twice the bound, but no further.
    EXPECT_LE(t.size(), kMaxParagraphBytes * 2);
    // joins_next is set on every piece of the cut paragraph except its last, and continues on
    // every piece except its first. The loop stops before next.
    EXPECT_EQ(p.joins_next, i + 2 < d.body.size());
    EXPECT_EQ(p.continues, i > 0);
    // No piece starts inside a UTF-8 sequence.
    ASSERT_FALSE(t.empty());
    // A UTF-8 continuation byte has the form 10xxxxxx; masking with 0xC0 and comparing with 0x80
    // finds one.
    EXPECT_NE(static_cast<unsigned char>(t[0]) & 0xC0, 0x80);
    joined += t;
  }
  EXPECT_EQ(joined, big);
  EXPECT_EQ(text_of(*d.body.back().para), "next");

  // Many small runs of alternating style are bounded the same way.
  std::string runs;
  // 60000 runs of two bytes, the odd ones bold, give 120000 bytes in all. Each piece may pass the
  // bound by at most one run.
  for (int i = 0; i < 60000; ++i) runs += std::string("<w:r>") + (i % 2 ? "<w:rPr><w:b/></w:rPr>" : "") + "<w:t>ab</w:t></w:r>";
  Document many = build("<w:p>" + runs + "</w:p>");
  ASSERT_GE(many.body.size(), 2u);
  std::size_t total = 0;
  for (const auto& b : many.body) {
    EXPECT_LE(text_of(*b.para).size(), kMaxParagraphBytes + 2);
    total += text_of(*b.para).size();
  }
  EXPECT_EQ(total, 120000u);
}

}  // namespace

namespace {

TEST(Styles, ScriptFontsAndThemeFontsResolve) {
  // The theme's font scheme gives a major Latin face, a minor Latin face and a minor
  // complex-script face. The other typefaces are empty.
  std::string theme =
      "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:themeElements><a:fontScheme>"
      "<a:majorFont><a:latin typeface=\"Cambria\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:majorFont>"
      "<a:minorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"Arial\"/></a:minorFont>"
      "</a:fontScheme></a:themeElements></a:theme>";
  std::string rels =
      "<Relationship Id=\"rTh\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme\" Target=\"theme/theme1.xml\"/>";
  // asciiTheme majorHAnsi beats the literal ascii name and gives the major Latin face; cs and
  // eastAsia keep their literal names. sz 20 and szCs 28 half-points give 10 and 14 pt. bCs sets
  // only complex-script bold, and character spacing 40 twips is 2 pt.
  Document d = build(
      para("a", "", "<w:rFonts w:ascii=\"Courier New\" w:asciiTheme=\"majorHAnsi\" w:cs=\"Times New Roman\" w:eastAsia=\"MS Mincho\"/>"
                    "<w:sz w:val=\"20\"/><w:szCs w:val=\"28\"/><w:bCs/><w:spacing w:val=\"40\"/>") +
          para("b", "", "<w:rFonts w:cstheme=\"minorBidi\"/>"),
      {{"word/theme/theme1.xml", theme}}, rels);
  ASSERT_EQ(d.body.size(), 2u);
  const RunStyle& a = d.body[0].para->inlines[0].style;
  EXPECT_EQ(a.font, "Cambria");
  EXPECT_EQ(a.font_cs, "Times New Roman");
  EXPECT_EQ(a.font_ea, "MS Mincho");
  EXPECT_DOUBLE_EQ(a.size_pt, 10);
  EXPECT_DOUBLE_EQ(a.size_cs_pt, 14);
  EXPECT_TRUE(a.bold_cs);
  EXPECT_FALSE(a.bold);
  EXPECT_DOUBLE_EQ(a.letter_spacing, 2);
  // cstheme minorBidi picks the minor scheme's complex-script typeface.
  EXPECT_EQ(d.body[1].para->inlines[0].style.font_cs, "Arial");
}

}  // namespace

namespace {

TEST(Tables, TableStyleFormatsTheParagraphsInside) {
  // The document default gives 200 twips (10 pt) after. The table style Tight sets after 0 and
  // gets bold through basedOn Base, and the paragraph style Loose sets 100 twips.
  std::string st = styles(
      "<w:docDefaults><w:pPrDefault><w:pPr><w:spacing w:after=\"200\"/></w:pPr></w:pPrDefault></w:docDefaults>"
      "<w:style w:type=\"table\" w:styleId=\"Base\"><w:rPr><w:b/></w:rPr></w:style>"
      "<w:style w:type=\"table\" w:styleId=\"Tight\"><w:basedOn w:val=\"Base\"/><w:pPr><w:spacing w:after=\"0\"/></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Loose\"><w:pPr><w:spacing w:after=\"100\"/></w:pPr></w:style>");
  Document d = build(
      "<w:tbl><w:tblPr><w:tblStyle w:val=\"Tight\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"2000\"/></w:tblGrid><w:tr><w:tc>" +
          para("in") + para("styled", "<w:pStyle w:val=\"Loose\"/>") + "</w:tc></w:tr></w:tbl>" + para("out"),
      {{"word/styles.xml", st}});
  ASSERT_EQ(d.body.size(), 2u);
  const auto& cell = d.body[0].table->rows[0].cells[0].blocks;
  ASSERT_EQ(cell.size(), 2u);
  // Inside the table, the table style's 0 replaces the document default and its bold applies. A
  // paragraph style, 100 twips = 5 pt, still beats the table style, and outside the table neither
  // table style setting applies.
  EXPECT_DOUBLE_EQ(cell[0].para->style.space_after, 0);
  EXPECT_TRUE(cell[0].para->inlines[0].style.bold);
  EXPECT_DOUBLE_EQ(cell[1].para->style.space_after, 5) << "a paragraph style still wins over the table style";
  EXPECT_DOUBLE_EQ(d.body[1].para->style.space_after, 10);
  EXPECT_FALSE(d.body[1].para->inlines[0].style.bold);
}

}  // namespace

namespace {

TEST(Tables, ConditionalTableStyleFormatsHeaderRowAndBands) {
  // Conditional parts: firstRow adds bold and a fill, band1Horz a different fill, and firstCol
  // italic.
  std::string st = styles(
      "<w:style w:type=\"table\" w:styleId=\"Fancy\">"
      "<w:tblStylePr w:type=\"firstRow\"><w:rPr><w:b/></w:rPr><w:tcPr><w:shd w:val=\"clear\" w:fill=\"4F81BD\"/></w:tcPr></w:tblStylePr>"
      "<w:tblStylePr w:type=\"band1Horz\"><w:tcPr><w:shd w:val=\"clear\" w:fill=\"DDDDDD\"/></w:tcPr></w:tblStylePr>"
      "<w:tblStylePr w:type=\"firstCol\"><w:rPr><w:i/></w:rPr></w:tblStylePr>"
      "</w:style>");
  auto table = [&](const std::string& look) {
    std::string rows;
    for (int r = 0; r < 4; ++r) {
      rows += "<w:tr><w:tc>" + para("a") + "</w:tc><w:tc>" + para("b") + "</w:tc></w:tr>";
    }
    return "<w:tbl><w:tblPr><w:tblStyle w:val=\"Fancy\"/>" + look + "</w:tblPr><w:tblGrid><w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"2000\"/></w:tblGrid>" +
           rows + "</w:tbl>";
  };
  // The first table's tblLook is a hexadecimal value, and its expectations show the header row,
  // first column and horizontal banding all in effect. The second table turns header row and first
  // column off by attribute and banding off with noHBand.
  Document d = build(table("<w:tblLook w:val=\"04A0\"/>") + table("<w:tblLook w:firstRow=\"0\" w:firstColumn=\"0\" w:noHBand=\"1\"/>"),
                     {{"word/styles.xml", st}});
  ASSERT_EQ(d.body.size(), 2u);
  const Table& on = *d.body[0].table;
  auto style_of = [](const Cell& c) { return c.blocks[0].para->inlines[0].style; };
  EXPECT_EQ(on.rows[0].cells[1].shading, "4F81BD");
  EXPECT_TRUE(style_of(on.rows[0].cells[1]).bold);
  EXPECT_FALSE(style_of(on.rows[1].cells[1]).bold);
  // Banding counts data rows: the first one after the header is band 1.
  EXPECT_EQ(on.rows[1].cells[1].shading, "DDDDDD");
  // Row 2 is band 2, which the style leaves unformatted, so it has no fill.
  EXPECT_EQ(on.rows[2].cells[1].shading, "");
  EXPECT_EQ(on.rows[3].cells[1].shading, "DDDDDD");
  // firstCol applies italic to column 0 only; column 1 of the same row stays upright.
  EXPECT_TRUE(style_of(on.rows[2].cells[0]).italic);
  EXPECT_FALSE(style_of(on.rows[2].cells[1]).italic);

  const Table& off = *d.body[1].table;
  for (const auto& row : off.rows) {
    EXPECT_EQ(row.cells[1].shading, "");
    EXPECT_FALSE(style_of(row.cells[0]).bold);
    EXPECT_FALSE(style_of(row.cells[0]).italic);
  }
}

}  // namespace

namespace {

TEST(Model, PicturesChartsAndUnknownFormatsBecomeInlines) {
  // The chart graphic here has no chart relationship, and the picture targets a part of four bytes
  // named .emf. Both are expected as placeholders sized from the extent: 1270000 x 635000 EMU at
  // 12700 per point is 100 x 50 pt.
  std::string rels =
      "<Relationship Id=\"p1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"media/a.emf\"/>";
  auto drawing = [](const std::string& graphic) {
    return "<w:r><w:drawing><wp:inline><wp:extent cx=\"1270000\" cy=\"635000\"/><a:graphic>" + graphic +
           "</a:graphic></wp:inline></w:drawing></w:r>";
  };
  Document d = build(
      "<w:p>" + drawing("<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"/>") +
          drawing("<a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"p1\"/></pic:blipFill></pic:pic></a:graphicData>") +
          drawing("<a:graphicData uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"/>") + "</w:p>",
      {{"word/media/a.emf", std::string("\x01\x00\x00\x00", 4)}}, rels);
  ASSERT_EQ(d.body.size(), 1u);
  const auto& in = d.body[0].para->inlines;
  ASSERT_EQ(in.size(), 2u) << "a plain shape without picture or text adds nothing";
  for (const auto& i : in) {
    EXPECT_EQ(i.kind, InlineKind::Placeholder);
    EXPECT_DOUBLE_EQ(i.image->width_pt, 100);
    EXPECT_DOUBLE_EQ(i.image->height_pt, 50);
  }
}

}  // namespace

namespace {

TEST(Model, NotesAreNumberedAndReadOnceHoweverOftenReferred) {
  // Note ids 5 and 6 are numbered 1 and 2 in order of first reference; reference 404 has no note.
  std::string notes = std::string("<w:footnotes ") + kNs + "><w:footnote w:id=\"5\"><w:p><w:r><w:t>five</w:t></w:r></w:p></w:footnote>"
                      "<w:footnote w:id=\"6\"><w:p><w:r><w:t>six</w:t></w:r></w:p></w:footnote></w:footnotes>";
  auto ref = [](const char* id) { return std::string("<w:r><w:footnoteReference w:id=\"") + id + "\"/></w:r>"; };
  Document d = build("<w:p>" + ref("5") + ref("6") + ref("5") + ref("5") + ref("404") + "</w:p>", {{"word/footnotes.xml", notes}});
  ASSERT_EQ(d.notes.size(), 2u);
  EXPECT_EQ(text_of(*d.notes[0][0].para), "five");
  EXPECT_EQ(text_of(*d.notes[1][0].para), "six");
  const auto& in = d.body[0].para->inlines;
  ASSERT_EQ(in.size(), 4u) << "an unknown note id adds nothing";
  std::vector<std::pair<std::string, int>> marks;
  for (const auto& i : in) marks.emplace_back(i.text, i.note);
  // Each pair is a mark's text and its index in d.notes. Repeated references to id 5 reuse mark 1
  // and index 0 rather than adding notes.
  EXPECT_EQ(marks, (std::vector<std::pair<std::string, int>>{{"1", 0}, {"2", 1}, {"1", 0}, {"1", 0}}));
}

}  // namespace

namespace {

TEST(Text, OnlyScalarValuesThatLayoutAcceptsReachTheModel) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string raw, want;
  } cases[] = {
      {"plain", "plain text\twith tab", "plain text\twith tab"},
      {"letters", "bl\xC3\xA5" "b\xC3\xA6r \xE6\x97\xA5", "bl\xC3\xA5" "b\xC3\xA6r \xE6\x97\xA5"},
      {"line separator", "a\xE2\x80\xA8" "b", "a\xE2\x80\xA8" "b"},
      {"U+FDD0", "a\xEF\xB7\x90" "b", "a" + fffd + "b"},
      {"U+FDEF", "\xEF\xB7\xAF", fffd},
      {"U+FFFE", "\xEF\xBF\xBE", fffd},
      {"U+FFFF", "\xEF\xBF\xBF", fffd},
      {"U+1FFFE", "\xF0\x9F\xBF\xBE", fffd},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", fffd},
      {"U+FDCF stays", "\xEF\xB7\x8F", "\xEF\xB7\x8F"},
      {"stray byte", "a\xFF" "b", "a" + fffd + "b"},
      {"cut sequence", "a\xE6\x97", "a" + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"overlong", "\xC0\xAF", fffd + fffd},
      {"control", std::string("a\x01" "b\x7F", 4), "a" + fffd + "b" + fffd},
      {"C1 control", "\xC2\x85", fffd},
      {"line feed", "a\nb\rc", "a b c"},
  };
  // Expected rules: noncharacters become U+FFFD, while U+FDCF, just below their range, stays. An
  // encoded surrogate or overlong form gives one U+FFFD per byte, a sequence cut short at the end
  // gives one, and a stray byte one. C0, DEL and C1 controls are replaced, tab is kept, and line
  // feed and carriage return become spaces.
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.raw), c.want) << c.what;
}

TEST(Text, SymbolFontCodesBecomeTheCharactersTheFontDraws) {
  // U+F0B7 U+F061 U+F0AE: a bullet, alpha and a right arrow in the Symbol
  // font's own codes; U+F080 has no character there and stays.
  const std::string codes = "\xEF\x82\xB7\xEF\x81\xA1\xEF\x82\xAE\xEF\x82\x80";
  struct Case {
    const char* font;
    std::string want;
  } cases[] = {
      {"Symbol", "\xE2\x80\xA2\xCE\xB1\xE2\x86\x92\xEF\x82\x80"},
      {"SYMBOL", "\xE2\x80\xA2\xCE\xB1\xE2\x86\x92\xEF\x82\x80"},
      // Other symbol fonts have other encodings; their codes stay as written.
      {"Wingdings", codes},
      {"Verdana", codes},
  };
  // The mapping is expected for the font named Symbol in any letter case, and for no other font.
  for (const auto& c : cases) {
    Document doc = build(para(codes + " x", "", std::string("<w:rFonts w:ascii=\"") + c.font + "\" w:hAnsi=\"" + c.font + "\"/>"));
    ASSERT_EQ(doc.body.size(), 1u);
    ASSERT_TRUE(doc.body[0].para);
    EXPECT_EQ(text_of(*doc.body[0].para), c.want + " x") << c.font;
  }
}

TEST(Numbers, ParsedOnlyWhenWholeAndFinite) {
  struct Real {
    const char* v;
    double want;
  } reals[] = {{"12.5", 12.5}, {"-3", -3}, {" 7 ", 7}, {"1e3", 1000}, {"nan", -1}, {"-nan", -1},
               {"inf", -1},    {"1e999", -1}, {"12abc", -1}, {"", -1},   {"0x10", 16}};
  // parse_number gives the fallback for NaN, infinities, overflow, trailing garbage and empty
  // text. It accepts surrounding spaces and exponents, and 0x10 reads as 16.
  for (const auto& c : reals) EXPECT_EQ(parse_number(c.v, -1), c.want) << c.v;
  struct Int {
    const char* v;
    int want;
  } ints[] = {{"42", 42},  {"+5", 5},   {"-1", 0},   {"99999999999999999999", 100}, {"-99999999999999999999", 0},
              {"abc", 7},  {"3.5", 7},  {"", 7},     {"150", 100}};
  // With fallback 7 and range 0..100: -1 and a huge negative clamp to 0, while 150 and a huge
  // positive clamp to 100. Text that is not a whole integer, such as 3.5, abc or empty, gives 7.
  for (const auto& c : ints) EXPECT_EQ(parse_int(c.v, 7, 0, 100), c.want) << c.v;
  EXPECT_EQ(parse_hex("F0B7"), 0xF0B7u);
  EXPECT_EQ(parse_hex("04A0"), 0x4A0u);
  // The second argument is returned for text that is not hexadecimal.
  EXPECT_EQ(parse_hex("zz", 9), 9u);
}

TEST(Numbers, HostileValuesLeaveTheModelFinite) {
  std::string hostile[] = {"nan", "inf", "-inf", "1e999", "NaN%"};
  // Each value goes into every numeric attribute of the paragraph, run, drawing and section
  // properties at once. Every derived number must stay finite.
  for (const auto& v : hostile) {
    std::string body =
        "<w:p><w:pPr><w:spacing w:line=\"" + v + "\" w:before=\"" + v + "\"/><w:ind w:left=\"" + v + "\"/>"
        "<w:tabs><w:tab w:val=\"left\" w:pos=\"" + v + "\"/></w:tabs><w:pBdr><w:top w:val=\"single\" w:sz=\"" + v + "\"/></w:pBdr></w:pPr>"
        "<w:r><w:rPr><w:sz w:val=\"" + v + "\"/><w:szCs w:val=\"" + v + "\"/><w:spacing w:val=\"" + v + "\"/></w:rPr><w:t>x</w:t></w:r>"
        "<w:r><w:drawing><wp:inline><wp:extent cx=\"" + v + "\" cy=\"" + v + "\"/><a:graphic><a:graphicData "
        "uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"/></a:graphic></wp:inline></w:drawing></w:r></w:p>"
        "<w:sectPr><w:pgSz w:w=\"" + v + "\" w:h=\"" + v + "\"/><w:pgMar w:top=\"" + v + "\" w:left=\"" + v + "\"/>"
        "<w:cols w:num=\"" + v + "\" w:space=\"" + v + "\"/></w:sectPr>";
    Document d = build(body);
    ASSERT_EQ(d.body.size(), 1u) << v;
    const Paragraph& p = *d.body[0].para;
    const ParaStyle& s = p.style;
    // One length from each source: spacing, indentation, border, run sizes, letter spacing,
    // drawing extent, page size, margins and column space.
    for (double x : {s.line, s.space_before, s.ind_left, s.border_top.width_pt, p.inlines[0].style.size_pt,
                     p.inlines[0].style.size_cs_pt, p.inlines[0].style.letter_spacing, p.inlines[1].image->width_pt,
                     p.inlines[1].image->height_pt, d.sections[0].page_w, d.sections[0].page_h, d.sections[0].margin_top,
                     d.sections[0].margin_left, d.sections[0].column_space})
      EXPECT_TRUE(std::isfinite(x)) << v;
    for (const auto& t : s.tabs) EXPECT_TRUE(std::isfinite(t.pos_pt)) << v;
  }
}

}  // namespace

namespace {

TEST(Model, SpaceBetweenParagraphsIsTheLargerOneAndAutomaticSpaceIsHtmls) {
  // Automatic space both before and after; a value in the paragraph overrides it.
  const std::string autop = "<w:spacing w:beforeAutospacing=\"1\" w:afterAutospacing=\"1\"/>";
  std::string numbering = std::string("<w:numbering ") + kNs + "><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\">"
                          "<w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"-\"/></w:lvl></w:abstractNum>"
                          "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>";
  const std::string item = "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>" + autop;
  std::string cell = "<w:tbl><w:tblGrid><w:gridCol w:w=\"2000\"/></w:tblGrid><w:tr><w:tc>" + para("c1", autop) + para("c2", autop) +
                     "</w:tc></w:tr></w:tbl>";
  // Body order: two automatic paragraphs, two bulleted list items, one automatic paragraph after
  // the list, one with an explicit 480-twip before, then a one-cell table holding two automatic
  // paragraphs.
  std::string body = para("first", autop) + para("second", autop) + para("item1", item) + para("item2", item) +
                     para("after list", autop) + para("explicit", "<w:spacing w:before=\"480\"/>") + cell;
  using Spaces = std::vector<std::pair<double, double>>;  // before, after of each paragraph
  struct Case {
    const char* what;
    const char* compat;
    Spaces body, cell;
  } cases[] = {
      // Word's way: the larger of the two spaces between paragraphs; automatic
      // space is 14 pt, none at the document's top, a cell's edges or between
      // list items.
      {"collapsing", "", {{0, 14}, {0, 14}, {0, 0}, {0, 14}, {0, 14}, {10, 0}}, {{0, 14}, {0, 0}}},
      // Fixed automatic spacing, and spaces that add up.
      {"fixed", "<w:doNotUseHTMLParagraphAutoSpacing/>", {{0, 10}, {5, 10}, {5, 0}, {0, 10}, {5, 10}, {24, 0}}, {{0, 10}, {5, 0}}},
  };
  auto spaces = [](const std::vector<Block>& blocks) {
    Spaces out;
    for (const auto& b : blocks) {
      if (b.para) out.emplace_back(b.para->style.space_before, b.para->style.space_after);
    }
    return out;
  };
  // Traced for collapsing: the explicit paragraph's 24 pt before meets the previous after of 14,
  // so only 24 - 14 = 10 stays on its before. Elsewhere the earlier paragraph keeps its after, and
  // the later one's before drops to 0. In the fixed case automatic space is 5 before and 10 after,
  // nothing collapses, and explicit keeps 24.
  for (const auto& c : cases) {
    std::map<std::string, std::string> parts{{"word/numbering.xml", numbering}};
    parts["word/settings.xml"] = std::string("<w:settings ") + kNs + "><w:compat>" + c.compat + "</w:compat></w:settings>";
    Document d = build(body, parts);
    // Seven blocks: six paragraphs and the table.
    ASSERT_EQ(d.body.size(), 7u) << c.what;
    EXPECT_EQ(spaces(d.body), c.body) << c.what;
    EXPECT_EQ(spaces(d.body[6].table->rows[0].cells[0].blocks), c.cell) << c.what;
  }
}
}  // namespace

namespace {

// attrs goes inside the wp:anchor tag and inside between its tags.
std::string anchor(const std::string& attrs, const std::string& inside) {
  return "<w:r><w:drawing><wp:anchor " + attrs + ">" + inside + "</wp:anchor></w:drawing></w:r>";
}

TEST(Floats, AnchorsReadTheirPlaceWrapAndContent) {
  std::string rels = "<Relationship Id=\"p1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
                     "Target=\"media/a.png\"/>";
  const std::string pic = "<wp:extent cx=\"1270000\" cy=\"635000\"/><a:graphic><a:graphicData><pic:pic><pic:blipFill>"
                          "<a:blip r:embed=\"p1\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>";
  struct Case {
    const char* what;
    std::string xml;
    FloatRef h_ref, v_ref;
    FloatAlign h_align, v_align;
    double x, y;
    FloatWrap wrap;
    bool behind;
  } cases[] = {
      {"offsets from the page",
       anchor("distL=\"12700\" behindDoc=\"1\"", "<wp:positionH relativeFrom=\"page\"><wp:posOffset>1270000</wp:posOffset></wp:positionH>"
                                                  "<wp:positionV relativeFrom=\"page\"><wp:posOffset>2540000</wp:posOffset></wp:positionV>" +
                                                      pic + "<wp:wrapNone/>"),
       FloatRef::Page, FloatRef::Page, FloatAlign::None, FloatAlign::None, 100, 200, FloatWrap::None, true},
      {"aligned in the margins",
       anchor("", "<wp:positionH relativeFrom=\"margin\"><wp:align>center</wp:align></wp:positionH>"
                  "<wp:positionV relativeFrom=\"topMargin\"><wp:align>bottom</wp:align></wp:positionV>" + pic + "<wp:wrapTopAndBottom/>"),
       FloatRef::Margin, FloatRef::Margin, FloatAlign::Center, FloatAlign::End, 0, 0, FloatWrap::TopAndBottom, false},
      {"from the column and paragraph",
       anchor("", "<wp:positionH relativeFrom=\"column\"><wp:posOffset>-127000</wp:posOffset></wp:positionH>"
                  "<wp:positionV relativeFrom=\"paragraph\"><wp:posOffset>127000</wp:posOffset></wp:positionV>" + pic +
                      "<wp:wrapSquare wrapText=\"bothSides\"/>"),
       FloatRef::Column, FloatRef::Paragraph, FloatAlign::None, FloatAlign::None, -10, 10, FloatWrap::Around, false},
  };
  // Offsets are EMU at 12700 per point, so 1270000 gives 100, 2540000 gives 200 and -127000 gives
  // -10. topMargin counts as the margin reference, align bottom reads as End, and wrapSquare as
  // Around.
  for (const auto& c : cases) {
    // The media part holds only four bytes. The test checks that the float has an image, not the
    // image's pixels.
    Document d = build("<w:p>" + c.xml + "<w:r><w:t>text</w:t></w:r></w:p>", {{"word/media/a.png", "\x89PNG"}}, rels);
    ASSERT_EQ(d.body.size(), 1u) << c.what;
    EXPECT_EQ(text_of(*d.body[0].para), "text") << c.what << ": the picture is not in the text";
    ASSERT_EQ(d.body[0].para->floats.size(), 1u) << c.what;
    const Float& f = *d.body[0].para->floats[0];
    EXPECT_EQ(f.h_ref, c.h_ref) << c.what;
    EXPECT_EQ(f.v_ref, c.v_ref) << c.what;
    EXPECT_EQ(f.h_align, c.h_align) << c.what;
    EXPECT_EQ(f.v_align, c.v_align) << c.what;
    EXPECT_DOUBLE_EQ(f.x, c.x) << c.what;
    EXPECT_DOUBLE_EQ(f.y, c.y) << c.what;
    EXPECT_DOUBLE_EQ(f.w, 100) << c.what;
    EXPECT_DOUBLE_EQ(f.h, 50) << c.what;
    EXPECT_EQ(f.wrap, c.wrap) << c.what;
    EXPECT_EQ(f.behind, c.behind) << c.what;
    ASSERT_TRUE(f.image) << c.what;
  }
}

TEST(Floats, FramesGatherTheirParagraphsAndVmlShapesFloat) {
  // Frame values are twips: w 2880 gives 144, h 1440 gives 72, x 1440 gives 72 and y 720 gives 36.
  // With no vAnchor the vertical reference is the paragraph; hRule exact clears h_at_least, and
  // wrap notBeside reads as TopAndBottom.
  const std::string frame = "<w:framePr w:w=\"2880\" w:h=\"1440\" w:hRule=\"exact\" w:wrap=\"notBeside\" w:hAnchor=\"page\" "
                            "w:x=\"1440\" w:y=\"720\"/>";
  const std::string other = "<w:framePr w:w=\"2880\" w:hAnchor=\"page\" w:x=\"5000\" w:y=\"720\"/>";
  // VML style lengths are in points already. A negative z-index is expected to put the shape
  // behind the text, and with no wrap element the wrap is None.
  const std::string vml = "<w:r><w:pict><v:shape style=\"position:absolute;margin-left:10pt;margin-top:20pt;width:30pt;height:40pt;"
                          "mso-position-horizontal-relative:page;z-index:-1\"><v:textbox inset=\"0,0,0,0\"><w:txbxContent>"
                          "<w:p><w:r><w:t>vml box</w:t></w:r></w:p></w:txbxContent></v:textbox></v:shape></w:pict></w:r>";
  Document d = build(para("before") + para("one", frame) + para("two", frame) + para("three", other) +
                     para("dropped", "<w:framePr w:dropCap=\"drop\" w:lines=\"3\"/>") + "<w:p>" + vml + "</w:p>");
  // Five blocks: before, one frame holding one and two, a frame for three, the drop-cap paragraph,
  // and the paragraph with the VML shape.
  ASSERT_EQ(d.body.size(), 5u);
  EXPECT_EQ(text_of(*d.body[0].para), "before");
  ASSERT_TRUE(d.body[1].frame);
  const Float& f = *d.body[1].frame;
  ASSERT_EQ(f.blocks.size(), 2u) << "two paragraphs with the same frame share it";
  EXPECT_EQ(text_of(*f.blocks[1].para), "two");
  EXPECT_EQ(f.h_ref, FloatRef::Page);
  EXPECT_EQ(f.v_ref, FloatRef::Paragraph);
  EXPECT_DOUBLE_EQ(f.x, 72);
  EXPECT_DOUBLE_EQ(f.y, 36);
  EXPECT_DOUBLE_EQ(f.w, 144);
  EXPECT_DOUBLE_EQ(f.h, 72);
  EXPECT_FALSE(f.h_at_least);
  EXPECT_EQ(f.wrap, FloatWrap::TopAndBottom);
  ASSERT_TRUE(d.body[2].frame) << "a different frame is a frame of its own";
  EXPECT_EQ(text_of(*d.body[2].frame->blocks[0].para), "three");
  ASSERT_TRUE(d.body[3].para) << "a drop cap stays in the text";
  EXPECT_EQ(text_of(*d.body[3].para), "dropped");
  ASSERT_EQ(d.body[4].para->floats.size(), 1u);
  const Float& v = *d.body[4].para->floats[0];
  EXPECT_EQ(v.h_ref, FloatRef::Page);
  EXPECT_EQ(v.v_ref, FloatRef::Paragraph);
  EXPECT_DOUBLE_EQ(v.x, 10);
  EXPECT_DOUBLE_EQ(v.y, 20);
  EXPECT_DOUBLE_EQ(v.w, 30);
  EXPECT_DOUBLE_EQ(v.h, 40);
  EXPECT_TRUE(v.behind);
  EXPECT_EQ(v.wrap, FloatWrap::None);
  EXPECT_DOUBLE_EQ(v.inset.left, 0);
  ASSERT_EQ(v.blocks.size(), 1u);
  EXPECT_EQ(text_of(*v.blocks[0].para), "vml box");
}

// Text boxes: VML strokes a shape unless told not to, and a box that fits
// its shape to the text takes the text's height (0 here) over its own.
TEST(Floats, TextBoxesTakeTheirDefaultOutlineAndFitToTheirText) {
  auto vml = [](const std::string& shape_attrs, const std::string& box_style) {
    return "<w:p><w:r><w:pict><v:shape type=\"#_x0000_t202\" style=\"position:absolute;margin-left:0;margin-top:0;"
           "width:200pt;height:90pt\" " + shape_attrs + "><v:textbox style=\"" + box_style + "\"><w:txbxContent>"
           "<w:p><w:r><w:t>boxed</w:t></w:r></w:p></w:txbxContent></v:textbox></v:shape></w:pict></w:r></w:p>";
  };
  auto dml = [](const std::string& body_pr) {
    return "<w:p><w:r><w:drawing><wp:anchor><wp:positionH relativeFrom=\"column\"><wp:posOffset>0</wp:posOffset>"
           "</wp:positionH><wp:positionV relativeFrom=\"paragraph\"><wp:posOffset>0</wp:posOffset></wp:positionV>"
           "<wp:extent cx=\"2540000\" cy=\"1143000\"/><wp:wrapNone/><a:graphic><a:graphicData><wps:wsp><wps:spPr/>"
           "<wps:txbx><w:txbxContent><w:p><w:r><w:t>boxed</w:t></w:r></w:p></w:txbxContent></wps:txbx>"
           "<wps:bodyPr>" + body_pr + "</wps:bodyPr></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></w:r></w:p>";
  };
  struct Case {
    const char* what;
    std::string xml;
    double outline_pt;
    double h;
  } cases[] = {
      {"VML, no stroke stated", vml("", ""), 0.75, 90},
      {"VML, stroke colour and weight", vml("strokecolor=\"#FF0000\" strokeweight=\"2pt\"", ""), 2, 90},
      {"VML, not stroked", vml("stroked=\"f\"", ""), 0, 90},
      {"VML, fits the text", vml("", "mso-fit-shape-to-text:t"), 0.75, 0},
      {"DrawingML, fixed height", dml(""), 0, 90},
      {"DrawingML, fits the text", dml("<a:spAutoFit/>"), 0, 0},
  };
  // The DrawingML extent is 2540000 x 1143000 EMU, 200 x 90 pt, matching the VML shape's 200 x 90
  // pt. A VML box with no stroke attribute gets a 0.75 pt outline with a colour; the DrawingML
  // shape with an empty spPr gets none. Fitting to the text sets h to 0.
  for (const auto& c : cases) {
    Document d = build(c.xml);
    ASSERT_EQ(d.body.size(), 1u) << c.what;
    ASSERT_EQ(d.body[0].para->floats.size(), 1u) << c.what;
    const Float& f = *d.body[0].para->floats[0];
    ASSERT_EQ(f.blocks.size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(f.outline.width_pt, c.outline_pt) << c.what;
    if (c.outline_pt > 0) EXPECT_FALSE(f.outline.color.empty()) << c.what;
    EXPECT_DOUBLE_EQ(f.h, c.h) << c.what;
  }
}

// A paragraph's framePr overrides its style's attribute by attribute; a
// position and an alignment on one axis replace each other.
TEST(Floats, FrameSettingsInheritOneByOneFromTheStyle) {
  // 7920 and 3917 twips give 396 and 195.85 pt, y 246 gives 12.3, and hSpace and vSpace 180 give 9
  // pt.
  std::string st = styles(
      "<w:style w:type=\"paragraph\" w:styleId=\"Box\"><w:pPr><w:framePr w:w=\"7920\" w:h=\"3917\" w:hRule=\"exact\" "
      "w:hSpace=\"180\" w:vSpace=\"180\" w:wrap=\"notBeside\" w:vAnchor=\"page\" w:hAnchor=\"margin\" w:xAlign=\"center\" "
      "w:y=\"246\"/></w:pPr></w:style>");
  struct Case {
    const char* what;
    const char* frame;  // the paragraph's own
    double w, h, x, y, v_space;
    FloatRef h_ref, v_ref;
    FloatAlign h_align, v_align;
  } cases[] = {
      {"the style's alone", "", 396, 195.85, 0, 12.3, 9, FloatRef::Margin, FloatRef::Page, FloatAlign::Center, FloatAlign::None},
      {"size and place of its own, spacing from the style",
       "<w:framePr w:w=\"9510\" w:h=\"2026\" w:hRule=\"exact\" w:hAnchor=\"page\" w:x=\"1794\" w:y=\"832\"/>", 475.5, 101.3,
       89.7, 41.6, 9, FloatRef::Page, FloatRef::Page, FloatAlign::None, FloatAlign::None},
      {"an alignment replaces the style's position", "<w:framePr w:yAlign=\"bottom\" w:vSpace=\"0\"/>", 396, 195.85, 0, 0, 0,
       FloatRef::Margin, FloatRef::Page, FloatAlign::Center, FloatAlign::End},
  };
  // Case 2 takes only the spacing, hRule, wrap and vAnchor from the style. Its 9510, 2026, 1794
  // and 832 twips give 475.5, 101.3, 89.7 and 41.6, and its own x drops the style's center
  // alignment. Case 3 keeps the style's x alignment, but its yAlign replaces the style's y,
  // leaving y 0, and its vSpace 0 zeroes the top distance.
  for (const auto& c : cases) {
    Document d = build(para("framed", std::string("<w:pStyle w:val=\"Box\"/>") + c.frame), {{"word/styles.xml", st}});
    ASSERT_EQ(d.body.size(), 1u) << c.what;
    ASSERT_TRUE(d.body[0].frame) << c.what;
    const Float& f = *d.body[0].frame;
    EXPECT_NEAR(f.w, c.w, 1e-9) << c.what;
    EXPECT_NEAR(f.h, c.h, 1e-9) << c.what;
    EXPECT_NEAR(f.x, c.x, 1e-9) << c.what;
    EXPECT_NEAR(f.y, c.y, 1e-9) << c.what;
    // dist.top follows vSpace; dist.left follows hSpace, which no case overrides, so it stays 9.
    EXPECT_NEAR(f.dist.top, c.v_space, 1e-9) << c.what;
    EXPECT_NEAR(f.dist.left, 9, 1e-9) << c.what;
    EXPECT_EQ(f.h_ref, c.h_ref) << c.what;
    EXPECT_EQ(f.v_ref, c.v_ref) << c.what;
    EXPECT_EQ(f.h_align, c.h_align) << c.what;
    EXPECT_EQ(f.v_align, c.v_align) << c.what;
    EXPECT_EQ(f.wrap, FloatWrap::TopAndBottom) << c.what;
  }
}

// Inside a frame, paragraphs meet as they do in the text: the larger of the
// two spaces between them, and one box for alike borders.
TEST(Floats, FrameParagraphsShareSpacingAndBorderBox) {
  // Before and after are 160 twips, 8 pt. All three paragraphs carry the same frame and top
  // border.
  const std::string frame = "<w:framePr w:h=\"1981\" w:hRule=\"exact\" w:hAnchor=\"page\" w:vAnchor=\"page\" w:x=\"871\" "
                            "w:y=\"12526\"/><w:pBdr><w:top w:val=\"single\" w:sz=\"4\" w:space=\"6\"/></w:pBdr>"
                            "<w:spacing w:before=\"160\" w:after=\"160\"/>";
  Document d = build(para("a", frame) + para("b", frame) + para("c", frame));
  ASSERT_EQ(d.body.size(), 1u);
  ASSERT_TRUE(d.body[0].frame);
  const auto& blocks = d.body[0].frame->blocks;
  ASSERT_EQ(blocks.size(), 3u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Paragraph& p = *blocks[i].para;
    EXPECT_EQ(p.box_goes_on_from_prev, i > 0) << i << ": only the first paragraph draws the top border";
    EXPECT_EQ(p.box_goes_on, i + 1 < blocks.size()) << i;
    EXPECT_DOUBLE_EQ(p.style.space_before, i == 0 ? 8 : 0) << i << ": the space after the previous one covers it";
    EXPECT_DOUBLE_EQ(p.style.space_after, 8) << i;
  }
}

}  // namespace

namespace {

// A chart's artwork as layout draws it, in the test fonts.
std::shared_ptr<Drawing> chart_art(const Image& image) {
  // The Layouter is a function-local static: it is built once, on the first call, from the test
  // font folder, and every later call reuses it.
  use_test_fonts();
  static detail::Layouter layouter(font_map(OSTRELIN_TEST_FONT_DIR));
  // Refuses an image with no chart rather than dereferencing an empty pointer.
  if (!image.chart) throw std::runtime_error("no chart");
  return layouter.chart_drawing(*image.chart, image.width_pt, image.height_pt);
}

std::string texts_of(const Drawing& d) {
  std::string out;
  for (const auto& t : d.texts) {
    // The paragraphs of every text, in drawing order, joined by |; a title and two legend names
    // give Sales|Apples|Pears.
    for (const auto& b : t.blocks) out += (out.empty() ? "" : "|") + text_of(*b.para);
  }
  return out;
}

const char* const kChartNs = "xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
                             "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                             "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

std::string graphic(const std::string& uri, const std::string& data) {
  // The inline extent 2540000 x 1270000 EMU is a 200 x 100 pt box.
  return "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"2540000\" cy=\"1270000\"/><a:graphic><a:graphicData uri=\"" + uri +
         "\">" + data + "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
}

TEST(Graphics, AChartBecomesArtworkWithItsTitleLabelsAndBars) {
  auto ser = [](const char* name, const char* v1, const char* v2) {
    return std::string("<c:ser><c:tx><c:strRef><c:strCache><c:pt idx=\"0\"><c:v>") + name +
           "</c:v></c:pt></c:strCache></c:strRef></c:tx><c:cat><c:strRef><c:strCache><c:pt idx=\"0\"><c:v>North</c:v></c:pt>"
           "<c:pt idx=\"1\"><c:v>South</c:v></c:pt></c:strCache></c:strRef></c:cat><c:val><c:numRef><c:numCache>"
           "<c:pt idx=\"0\"><c:v>" + v1 + "</c:v></c:pt><c:pt idx=\"1\"><c:v>" + v2 + "</c:v></c:pt></c:numCache></c:numRef></c:val></c:ser>";
  };
  std::string chart = std::string("<c:chartSpace ") + kChartNs + "><c:chart><c:title><c:tx><c:rich><a:p><a:r><a:t>Sales</a:t></a:r>"
                      "</a:p></c:rich></c:tx></c:title><c:plotArea><c:barChart><c:barDir val=\"col\"/><c:grouping val=\"clustered\"/>" +
                      ser("Apples", "2", "4") + ser("Pears", "1", "3") + "</c:barChart></c:plotArea><c:legend/></c:chart></c:chartSpace>";
  std::string rels = "<Relationship Id=\"ch\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart\" "
                     "Target=\"charts/chart1.xml\"/>";
  Document d = build(graphic("http://schemas.openxmlformats.org/drawingml/2006/chart",
                             std::string("<c:chart ") + kChartNs + " r:id=\"ch\"/>"),
                     {{"word/charts/chart1.xml", chart}}, rels);
  ASSERT_EQ(d.body.size(), 1u);
  const auto& in = d.body[0].para->inlines;
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].kind, InlineKind::Image);
  ASSERT_TRUE(in[0].image->chart);
  const auto drawn = chart_art(*in[0].image);
  const Drawing& art = *drawn;
  // Title, legend, value scale (0..4 in steps of 1), categories.
  EXPECT_EQ(texts_of(art), "Sales|Apples|Pears|0|1|2|3|4|North|South");
  // Four bars (and two legend swatches), their heights as their values.
  std::vector<double> bars;
  for (const auto& s : art.shapes) {
    if (s.w > 5 && s.w < 200) bars.push_back(s.h);  // not the swatches, not the chart area
  }
  // Bars come series by series: Apples North, Apples South, Pears North, Pears South. The ratios
  // therefore compare 4 with 2, 3 with 1, and 4 with 3.
  ASSERT_EQ(bars.size(), 4u);
  EXPECT_NEAR(bars[1] / bars[0], 2.0, 1e-9);  // Apples: 4 against 2
  EXPECT_NEAR(bars[3] / bars[2], 3.0, 1e-9);  // Pears: 3 against 1
  EXPECT_NEAR(bars[1] / bars[3], 4.0 / 3, 1e-9);

  // Laid out, its text and bars stand inside the picture's box (200 x 100 pt
  // at the top left of the text area).
  Laid l = lay_out(graphic("http://schemas.openxmlformats.org/drawingml/2006/chart", std::string("<c:chart ") + kChartNs + " r:id=\"ch\"/>"),
                   {{"word/charts/chart1.xml", chart}}, rels);
  // The lowest text's baseline may sit up to 12 pt below the box's bottom edge at 72 + 100.
  for (const char* word : {"Sales", "Pears", "South"}) {
    PlacedLine line = find_line(l.pages, word);
    ASSERT_EQ(line.page, 1) << word;
    EXPECT_GE(line.left, 72) << word;
    EXPECT_LE(line.right, 72 + 200) << word;
    EXPECT_GE(line.baseline, 72) << word;
    EXPECT_LE(line.baseline, 72 + 100 + 12) << word;
  }
  int fills = 0;
  for (const auto& item : l.pages[0].items) fills += std::holds_alternative<FillItem>(item);
  EXPECT_EQ(fills, 7) << "the chart area, four bars, two legend swatches";
}

// One Apples series over four categories, category 1 to category 4, with values 2 to 5.
// space_extra goes after the chart element, legend after plotArea, group_extra inside barChart,
// plot_extra inside plotArea and series_extra inside the series.
std::string chart_with(const std::string& space_extra, const std::string& legend, const std::string& category,
                       const std::string& group_extra = "", const std::string& plot_extra = "", const std::string& series_extra = "") {
  std::string cats, vals;
  for (int i = 0; i < 4; ++i) {
    cats += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + category + " " + std::to_string(i + 1) + "</c:v></c:pt>";
    vals += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + std::to_string(i + 2) + "</c:v></c:pt>";
  }
  return std::string("<c:chartSpace ") + kChartNs + "><c:chart><c:plotArea><c:barChart><c:barDir val=\"col\"/>"
         "<c:ser><c:tx><c:strRef><c:strCache><c:pt idx=\"0\"><c:v>Apples</c:v></c:pt></c:strCache></c:strRef></c:tx>"
         "<c:cat><c:strRef><c:strCache>" + cats + "</c:strCache></c:strRef></c:cat><c:val><c:numRef><c:numCache>" + vals +
         "</c:numCache></c:numRef></c:val>" + series_extra + "</c:ser>" + group_extra + "</c:barChart>" + plot_extra +
         "</c:plotArea>" + legend + "</c:chart>" + space_extra +
         "</c:chartSpace>";
}

TEST(Graphics, AChartsTextAndFrameFollowItsOwnPropertiesElseTheDefaults) {
  const std::string rels = "<Relationship Id=\"ch\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart\" "
                           "Target=\"charts/chart1.xml\"/>";
  auto txpr = [](const char* def) { return std::string("<c:txPr><a:bodyPr/><a:p><a:pPr>") + def + "</a:pPr></a:p></c:txPr>"; };
  struct Case {
    const char* what;
    std::string space_extra, legend;
    double legend_pt, axis_pt;
    bool legend_bold;
    std::string legend_color;
    double frame_pt;  // the chart area's outline, 0 for none
  } cases[] = {
      {"no properties: 10 pt in the text colour, a thin frame", "", "<c:legend/>", 10, 10, false, "000000", 0.75},
      {"the chart's own text properties", txpr("<a:defRPr sz=\"1400\" b=\"1\"><a:solidFill><a:srgbClr val=\"FF0000\"/></a:solidFill></a:defRPr>"),
       "<c:legend/>", 14, 14, true, "FF0000", 0.75},
      {"the legend's own over the chart's", txpr("<a:defRPr sz=\"1400\"/>"),
       "<c:legend>" + txpr("<a:defRPr sz=\"800\"/>") + "</c:legend>", 8, 14, false, "000000", 0.75},
      {"an outline without a line", "<c:spPr><a:ln><a:noFill/></a:ln></c:spPr>", "<c:legend/>", 10, 10, false, "000000", 0},
      {"an outline of its own", "<c:spPr><a:ln w=\"25400\"><a:solidFill><a:srgbClr val=\"00FF00\"/></a:solidFill></a:ln></c:spPr>",
       "<c:legend/>", 10, 10, false, "000000", 2},
  };
  // Text sz is in hundredths of a point, so 1400 is 14 and 800 is 8; ln w 25400 EMU is 2 pt. The
  // legend's own txPr overrides the chart's for the legend only, so the axis stays at 14.
  for (const auto& c : cases) {
    Document d = build(graphic("http://schemas.openxmlformats.org/drawingml/2006/chart", std::string("<c:chart ") + kChartNs + " r:id=\"ch\"/>"),
                       {{"word/charts/chart1.xml", chart_with(c.space_extra, c.legend, "Q")}}, rels);
    ASSERT_EQ(d.body.size(), 1u) << c.what;
    const auto drawn = chart_art(*d.body[0].para->inlines.at(0).image);
    const Drawing& art = *drawn;
    // With no title, texts[0] is the legend's name and texts[1] the first axis label, 0.
    ASSERT_EQ(texts_of(art).substr(0, 8), "Apples|0") << c.what;
    const RunStyle& legend = art.texts[0].blocks[0].para->inlines[0].style;
    const RunStyle& axis = art.texts[1].blocks[0].para->inlines[0].style;
    EXPECT_DOUBLE_EQ(legend.size_pt, c.legend_pt) << c.what;
    EXPECT_DOUBLE_EQ(axis.size_pt, c.axis_pt) << c.what;
    EXPECT_EQ(legend.bold, c.legend_bold) << c.what;
    EXPECT_EQ(legend.color, c.legend_color) << c.what;
    ASSERT_FALSE(art.shapes.empty()) << c.what;
    // shapes[0] is the chart area, filling the whole 200 x 100 pt box.
    const Drawing::Shape& area = art.shapes[0];
    EXPECT_DOUBLE_EQ(area.w, 200) << c.what;
    EXPECT_DOUBLE_EQ(area.h, 100) << c.what;
    EXPECT_DOUBLE_EQ(area.outline.width_pt, c.frame_pt) << c.what;
  }
}

TEST(Graphics, AChartsLegendAxesGridlinesAndDataLabelsFollowItsSettings) {
  const std::string rels = "<Relationship Id=\"ch\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart\" "
                           "Target=\"charts/chart1.xml\"/>";
  enum class Side { Right, Left, Top, Bottom, None };
  const std::string grid = "<c:valAx><c:majorGridlines/></c:valAx>";
  struct Case {
    const char* what;
    std::string legend, group_extra, plot_extra, series_extra;
    std::string texts;
    Side legend_side;
    int lines;  // gridlines (one a step of 0, 2, 4, 6) and the axis line
  } cases[] = {
      {"legend at the right by default, no gridlines unasked", "<c:legend/>", "", "", "", "Apples|0|2|4|6|Q 1|Q 2|Q 3|Q 4", Side::Right, 1},
      {"legend at the bottom", "<c:legend><c:legendPos val=\"b\"/></c:legend>", "", "", "", "Apples|0|2|4|6|Q 1|Q 2|Q 3|Q 4", Side::Bottom, 1},
      {"legend at the top", "<c:legend><c:legendPos val=\"t\"/></c:legend>", "", "", "", "Apples|0|2|4|6|Q 1|Q 2|Q 3|Q 4", Side::Top, 1},
      {"legend at the left", "<c:legend><c:legendPos val=\"l\"/></c:legend>", "", "", "", "Apples|0|2|4|6|Q 1|Q 2|Q 3|Q 4", Side::Left, 1},
      {"no legend, gridlines asked for", "", "", grid, "", "0|2|4|6|Q 1|Q 2|Q 3|Q 4", Side::None, 5},
      {"value axis deleted", "", "", "<c:valAx><c:delete val=\"1\"/></c:valAx>", "", "Q 1|Q 2|Q 3|Q 4", Side::None, 1},
      {"value axis deleted, the flag's value left out", "", "", "<c:valAx><c:delete/></c:valAx>", "", "Q 1|Q 2|Q 3|Q 4", Side::None, 1},
      {"category axis deleted", "", "", "<c:catAx><c:delete val=\"1\"/></c:catAx>", "", "0|2|4|6", Side::None, 1},
      {"values shown for the group", "", "<c:dLbls><c:showVal val=\"1\"/></c:dLbls>", "", "", "0|2|4|6|Q 1|Q 2|Q 3|Q 4|2|3|4|5",
       Side::None, 1},
      {"the series' own labels over the group's", "", "<c:dLbls><c:showVal val=\"1\"/></c:dLbls>", "",
       "<c:dLbls><c:showVal val=\"0\"/></c:dLbls>", "0|2|4|6|Q 1|Q 2|Q 3|Q 4", Side::None, 1},
  };
  // Values 2 to 5 give a scale of 0 to 6 in steps of 2: four gridlines when asked for, plus the
  // axis line. Shown values add the labels 2 to 5 after the categories.
  for (const auto& c : cases) {
    Document d = build(graphic("http://schemas.openxmlformats.org/drawingml/2006/chart", std::string("<c:chart ") + kChartNs + " r:id=\"ch\"/>"),
                       {{"word/charts/chart1.xml", chart_with("", c.legend, "Q", c.group_extra, c.plot_extra, c.series_extra)}}, rels);
    ASSERT_EQ(d.body.size(), 1u) << c.what;
    const auto drawn = chart_art(*d.body[0].para->inlines.at(0).image);
    const Drawing& art = *drawn;
    EXPECT_EQ(texts_of(art), c.texts) << c.what;
    EXPECT_EQ(static_cast<int>(art.lines.size()), c.lines) << c.what;
    // The bars' extent against the legend's name.
    double x0 = 1e9, y0 = 1e9, x1 = 0, y1 = 0;
    for (const auto& s : art.shapes) {
      if (s.w <= 5 || s.w >= 200) continue;
      x0 = std::min(x0, s.x), y0 = std::min(y0, s.y), x1 = std::max(x1, s.x + s.w), y1 = std::max(y1, s.y + s.h);
    }
    ASSERT_LT(x0, x1) << c.what;
    if (c.legend_side == Side::None) continue;
    // texts[0] is the legend's name; it must lie wholly beyond the bars' extent on the stated
    // side.
    const Drawing::Text& name = art.texts[0];
    switch (c.legend_side) {
      case Side::Right: EXPECT_GT(name.x, x1) << c.what; break;
      case Side::Left: EXPECT_LT(name.x + name.w, x0) << c.what; break;
      case Side::Top: EXPECT_LT(name.y + name.h, y0) << c.what; break;
      case Side::Bottom: EXPECT_GT(name.y, y1) << c.what; break;
      case Side::None: break;
    }
  }
}

TEST(Graphics, AChartsTitleIsItsOwnTextElseTheOneSeriesName) {
  const std::string rels = "<Relationship Id=\"ch\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart\" "
                           "Target=\"charts/chart1.xml\"/>";
  const std::string second = "<c:ser><c:tx><c:strRef><c:strCache><c:pt idx=\"0\"><c:v>Pears</c:v></c:pt></c:strCache></c:strRef></c:tx>"
                             "<c:val><c:numRef><c:numCache><c:pt idx=\"0\"><c:v>1</c:v></c:pt></c:numCache></c:numRef></c:val></c:ser>";
  struct Case {
    const char* what;
    std::string title, more_series;
    std::string first_text;  // the title, or the first axis label when there is none
  } cases[] = {
      {"rich text", "<c:title><c:tx><c:rich><a:p><a:r><a:t>Sales</a:t></a:r></a:p></c:rich></c:tx></c:title>", "", "Sales"},
      {"a cell's cached text", "<c:title><c:tx><c:strRef><c:strCache><c:pt idx=\"0\"><c:v>From a cell</c:v></c:pt></c:strCache>"
       "</c:strRef></c:tx></c:title>", "", "From a cell"},
      {"a title without text, one series", "<c:title/>", "", "Apples"},
      {"a title without text, two series", "<c:title/>", second, "Chart Title"},
      {"no title, the automatic one kept, one series", "<c:autoTitleDeleted val=\"0\"/>", "", "Apples"},
      {"no title, the automatic one kept, two series", "<c:autoTitleDeleted val=\"0\"/>", second, "0"},
      {"no title, the automatic one deleted", "<c:autoTitleDeleted val=\"1\"/>", "", "0"},
      {"no title and no word on the automatic one", "", "", "0"},
  };
  // The title falls back in turn: rich text, then a cached cell text. An empty title takes the
  // single series' name, or Chart Title with two series. Without a title element, the automatic
  // title shows the single series' name only when kept; otherwise the first text is the axis label
  // 0.
  for (const auto& c : cases) {
    Document d = build(graphic("http://schemas.openxmlformats.org/drawingml/2006/chart", std::string("<c:chart ") + kChartNs + " r:id=\"ch\"/>"),
                       {{"word/charts/chart1.xml", chart_with("", c.title, "Q", c.more_series)}}, rels);
    ASSERT_EQ(d.body.size(), 1u) << c.what;
    const auto drawn = chart_art(*d.body[0].para->inlines.at(0).image);
    const Drawing& art = *drawn;
    ASSERT_FALSE(art.texts.empty()) << c.what;
    EXPECT_EQ(text_of(*art.texts[0].blocks[0].para), c.first_text) << c.what;
  }
}

TEST(Graphics, APieChartIsWedgesOfItsValuesWithItsCategoriesInTheLegend) {
  const std::string rels = "<Relationship Id=\"ch\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart\" "
                           "Target=\"charts/chart1.xml\"/>";
  std::string cats, vals;
  const char* values[] = {"1", "1", "2"};
  for (int i = 0; i < 3; ++i) {
    cats += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>Part " + std::to_string(i + 1) + "</c:v></c:pt>";
    vals += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + values[i] + "</c:v></c:pt>";
  }
  const std::string chart = std::string("<c:chartSpace ") + kChartNs + "><c:chart><c:plotArea><c:pieChart><c:varyColors val=\"1\"/>"
                            "<c:ser><c:tx><c:v>Share</c:v></c:tx><c:cat><c:strRef><c:strCache>" + cats + "</c:strCache></c:strRef></c:cat>"
                            "<c:val><c:numRef><c:numCache>" + vals + "</c:numCache></c:numRef></c:val></c:ser></c:pieChart></c:plotArea>"
                            "<c:legend/></c:chart></c:chartSpace>";
  Document d = build(graphic("http://schemas.openxmlformats.org/drawingml/2006/chart", std::string("<c:chart ") + kChartNs + " r:id=\"ch\"/>"),
                     {{"word/charts/chart1.xml", chart}}, rels);
  ASSERT_EQ(d.body.size(), 1u);
  const auto drawn = chart_art(*d.body[0].para->inlines.at(0).image);
  const Drawing& art = *drawn;
  EXPECT_EQ(texts_of(art), "Part 1|Part 2|Part 3") << "the legend, and no axes";
  std::vector<const Drawing::Shape*> wedges;
  for (const auto& sh : art.shapes) {
    if (sh.geometry == Drawing::Geometry::Wedge) wedges.push_back(&sh);
  }
  ASSERT_EQ(wedges.size(), 3u);
  // Values 1, 1 and 2 sum to 4, so the wedges span 1/4, 1/4 and 1/2 of a turn, each starting where
  // the last ended, from 0.
  const double spans[] = {0.25, 0.25, 0.5};
  double at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(wedges[i]->start, at, 1e-9) << i;
    EXPECT_NEAR(wedges[i]->end - wedges[i]->start, spans[i], 1e-9) << i;
    EXPECT_DOUBLE_EQ(wedges[i]->w, wedges[i]->h) << "round, not squeezed";
    at = wedges[i]->end;
  }
  EXPECT_NE(wedges[0]->fill, wedges[1]->fill) << "a colour for each category";
  // Laid out: a wedge is a filled outline from the centre round its arc.
  Laid l = lay_out(graphic("http://schemas.openxmlformats.org/drawingml/2006/chart", std::string("<c:chart ") + kChartNs + " r:id=\"ch\"/>"),
                   {{"word/charts/chart1.xml", chart}}, rels);
  int shapes = 0;
  for (const auto& item : l.pages[0].items) shapes += std::holds_alternative<ShapeItem>(item);
  // Three wedges give three ShapeItems on the page.
  EXPECT_EQ(shapes, 3);
}

TEST(Graphics, SlantedCategoryLabelsStayInsideTheChart) {
  // Labels too wide for their band slant; the plot gives them the height they
  // need, so they end above the chart's bottom edge (the box is 100 pt tall,
  // its top at 72 pt) and the bars stand above them.
  const std::string rels = "<Relationship Id=\"ch\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart\" "
                           "Target=\"charts/chart1.xml\"/>";
  Laid l = lay_out(graphic("http://schemas.openxmlformats.org/drawingml/2006/chart", std::string("<c:chart ") + kChartNs + " r:id=\"ch\"/>"),
                   {{"word/charts/chart1.xml", chart_with("", "<c:legend/>", "Category")}}, rels);
  ASSERT_EQ(l.pages.size(), 1u);
  std::vector<const TextItem*> labels;
  std::vector<double> bar_centres;
  double lowest_bar = 0;
  for (const auto& item : l.pages[0].items) {
    if (const auto* t = std::get_if<TextItem>(&item); t && t->angle != 0) labels.push_back(t);
    if (const auto* f = std::get_if<FillItem>(&item); f && f->w > 5 && f->w < 200) {
      lowest_bar = std::max(lowest_bar, f->y + f->h);
      bar_centres.push_back(f->x + f->w / 2);
    }
  }
  ASSERT_EQ(labels.size(), 4u);
  ASSERT_EQ(bar_centres.size(), 4u);
  EXPECT_GT(lowest_bar, 72);
  EXPECT_LT(lowest_bar, 72 + 100 - 30) << "room below the plot for the slanted labels";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const TextItem& t = *labels[i];
    EXPECT_LE(t.baseline, 72 + 100) << t.line->text();
    // The label rises to its category (the bar above it); the top of its
    // end touches there, so its baseline ends right of and below that point.
    const double k = std::sqrt(0.5), len = t.line->content_right();
    // k is cos 45° = sin 45°, so a label of length len slanted up at 45° ends len·k right of its
    // start and len·k above it.
    const double end_x = t.x + len * k, end_y = t.baseline - len * k;
    // That end must fall 2 to 12 pt right of its bar's centre, and at least 2 pt below the lowest
    // bar's bottom.
    EXPECT_GT(end_x, bar_centres[i] + 2) << t.line->text();
    EXPECT_LT(end_x, bar_centres[i] + 12) << t.line->text();
    EXPECT_GT(end_y, lowest_bar + 2) << t.line->text() << ": below the axis";
  }
}

TEST(Graphics, AChartsLabelsTakeTheWidthOfTheirTextAsSet) {
  // Cyrillic takes two bytes a letter: a label's room is its shaped text's,
  // not its byte count's.
  const std::string rels = "<Relationship Id=\"ch\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart\" "
                           "Target=\"charts/chart1.xml\"/>";
  const std::string body = graphic("http://schemas.openxmlformats.org/drawingml/2006/chart", std::string("<c:chart ") + kChartNs + " r:id=\"ch\"/>");
  // Replaces the first Apples, six letters, with the series name given.
  auto named = [](std::string chart, const std::string& series) {
    chart.replace(chart.find("Apples"), 6, series);
    return chart;
  };
  // Four categories in a 200 pt chart without a legend: bands of about 40 pt.
  struct Case {
    const char* category;
    bool slanted;
  } cases[] = {
      {"East", false},        // "East 1": some 25 pt
      {"Север", false},       // "Север 1": some 35 pt, in 12 bytes
      {"Categories", true},   // "Categories 1": some 55 pt
      {"Категории", true},    // "Категории 1": wider still
  };
  for (const auto& c : cases) {
    // For each category name, either all four labels slant or all four stay level, never a mix.
    Laid l = lay_out(body, {{"word/charts/chart1.xml", chart_with("", "", c.category)}}, rels);
    ASSERT_EQ(l.pages.size(), 1u) << c.category;
    int slanted = 0, level = 0;
    for (const auto& item : l.pages[0].items) {
      const auto* t = std::get_if<TextItem>(&item);
      if (!t || t->line->text().find(c.category) == std::string::npos) continue;
      (t->angle != 0 ? slanted : level) += 1;
    }
    EXPECT_EQ(slanted, c.slanted ? 4 : 0) << c.category;
    EXPECT_EQ(level, c.slanted ? 0 : 4) << c.category;
  }
  // A legend in a row at the bottom is centred on what its entry shows: the
  // swatch, and the name as wide as it is set (its box keeps a few points
  // after it).
  for (const char* name : {"Apples", "Яблоки"}) {
    Laid l = lay_out(body, {{"word/charts/chart1.xml", named(chart_with("", "<c:legend><c:legendPos val=\"b\"/></c:legend>", "Q"), name)}},
                     rels);
    ASSERT_EQ(l.pages.size(), 1u) << name;
    PlacedLine line = find_line(l.pages, name);
    double swatch = -1;
    for (const auto& item : l.pages[0].items) {
      // The legend swatch is the only 5 x 5 pt fill.
      if (const auto* f = std::get_if<FillItem>(&item); f && f->w == 5 && f->h == 5) swatch = f->x;
    }
    // In a centred row, the gap from the box's left edge at 72 to the swatch must match, within 10
    // pt, the gap from the name's right end to the box's right edge at 272.
    ASSERT_GT(swatch, 72) << name;
    // The chart's box spans 72..272 pt.
    EXPECT_NEAR(swatch - 72, 272 - line.right, 10) << name;
  }
}

TEST(Graphics, ADiagramIsDrawnFromItsStoredDrawingWithThemeColours) {
  const char* ns = "xmlns:dsp=\"http://schemas.microsoft.com/office/drawing/2008/diagram\" "
                   "xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" "
                   "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";
  auto shape = [](int x, const char* text, const char* fill) {
    return "<dsp:sp><dsp:spPr><a:xfrm><a:off x=\"" + std::to_string(x) + "\" y=\"0\"/><a:ext cx=\"635000\" cy=\"317500\"/></a:xfrm>"
           "<a:prstGeom prst=\"roundRect\"/>" + std::string(fill) + "</dsp:spPr><dsp:txBody><a:bodyPr anchor=\"ctr\"/><a:p><a:r>"
           "<a:rPr sz=\"1800\"/><a:t>" + text + "</a:t></a:r></a:p></dsp:txBody></dsp:sp>";
  };
  std::string drawing = std::string("<dsp:drawing ") + ns + "><dsp:spTree>" +
                        shape(0, "foo", "<a:solidFill><a:schemeClr val=\"accent1\"/></a:solidFill>") +
                        shape(762000, "bar", "<a:solidFill><a:schemeClr val=\"accent1\"><a:lumMod val=\"50000\"/></a:schemeClr></a:solidFill>") +
                        "</dsp:spTree></dsp:drawing>";
  // The data part names the stored drawing through dataModelExt relId dr, which resolves against
  // the document relationships given below.
  std::string data = std::string("<dgm:dataModel ") + ns + "><dgm:extLst><a:ext><dsp:dataModelExt relId=\"dr\"/></a:ext></dgm:extLst>"
                     "</dgm:dataModel>";
  std::string theme = "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:themeElements><a:clrScheme>"
                      "<a:accent1><a:srgbClr val=\"4080C0\"/></a:accent1></a:clrScheme></a:themeElements></a:theme>";
  const std::string rt = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::string rels = "<Relationship Id=\"dm\" Type=\"" + rt + "diagramData\" Target=\"diagrams/data1.xml\"/>"
                     "<Relationship Id=\"dr\" Type=\"http://schemas.microsoft.com/office/2007/relationships/diagramDrawing\" "
                     "Target=\"diagrams/drawing1.xml\"/><Relationship Id=\"th\" Type=\"" + rt + "theme\" Target=\"theme/theme1.xml\"/>";
  Document d = build(graphic("http://schemas.openxmlformats.org/drawingml/2006/diagram",
                             std::string("<dgm:relIds xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" r:dm=\"dm\"/>")),
                     {{"word/diagrams/data1.xml", data}, {"word/diagrams/drawing1.xml", drawing}, {"word/theme/theme1.xml", theme}}, rels);
  const auto& in = d.body[0].para->inlines;
  ASSERT_EQ(in.size(), 1u);
  ASSERT_TRUE(in[0].image->drawing);
  const Drawing& art = *in[0].image->drawing;
  EXPECT_EQ(texts_of(art), "foo|bar");
  ASSERT_EQ(art.shapes.size(), 2u);
  EXPECT_EQ(art.shapes[0].fill, "4080C0");
  // lumMod 50000 is 50%, so each channel of the theme colour is halved: 40 80 C0 becomes 20 40 60.
  // Also, x 762000 EMU is 60 pt, cx 635000 is 50 pt, and sz 1800 hundredths is 18 pt.
  EXPECT_EQ(art.shapes[1].fill, "204060") << "half the luminance";
  EXPECT_DOUBLE_EQ(art.shapes[1].x, 60);
  EXPECT_DOUBLE_EQ(art.shapes[1].w, 50);
  EXPECT_EQ(art.texts[0].valign, VAlign::Center);
  EXPECT_DOUBLE_EQ(art.texts[0].blocks[0].para->inlines[0].style.size_pt, 18);
}

}  // namespace

namespace {

TEST(Graphics, RoundedAndEllipticShapesKeepClearOfTheirBoxCorners) {
  // One shape of 50 x 25 pt at the diagram's top left, the diagram at the
  // text area's top left (72, 72).
  const char* ns = "xmlns:dsp=\"http://schemas.microsoft.com/office/drawing/2008/diagram\" "
                   "xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" "
                   "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";
  const std::string rt = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string rels = "<Relationship Id=\"dm\" Type=\"" + rt + "diagramData\" Target=\"diagrams/data1.xml\"/>"
                           "<Relationship Id=\"dr\" Type=\"http://schemas.microsoft.com/office/2007/relationships/diagramDrawing\" "
                           "Target=\"diagrams/drawing1.xml\"/>";
  const std::string data = std::string("<dgm:dataModel ") + ns + "><dgm:extLst><a:ext><dsp:dataModelExt relId=\"dr\"/></a:ext>"
                           "</dgm:extLst></dgm:dataModel>";
  struct Case {
    const char* geometry;
    double corner_gap;  // how far the outline stays from each corner of the box, at least
  } cases[] = {{"ellipse", 5}, {"roundRect", 1}};
  // The box spans x 72..122 and y 72..97; these four corners are the points checked below.
  for (const auto& c : cases) {
    const std::string drawing = std::string("<dsp:drawing ") + ns + "><dsp:spTree><dsp:sp><dsp:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
                                "<a:ext cx=\"635000\" cy=\"317500\"/></a:xfrm><a:prstGeom prst=\"" + c.geometry + "\"/>"
                                "<a:solidFill><a:srgbClr val=\"336699\"/></a:solidFill></dsp:spPr></dsp:sp></dsp:spTree></dsp:drawing>";
    Laid l = lay_out(graphic("http://schemas.openxmlformats.org/drawingml/2006/diagram",
                             "<dgm:relIds xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" r:dm=\"dm\"/>"),
                     {{"word/diagrams/data1.xml", data}, {"word/diagrams/drawing1.xml", drawing}}, rels);
    ASSERT_EQ(l.pages.size(), 1u) << c.geometry;
    const ShapeItem* shape = nullptr;
    int fills = 0;
    for (const auto& item : l.pages[0].items) {
      if (const auto* s = std::get_if<ShapeItem>(&item)) shape = s;
      fills += std::holds_alternative<FillItem>(item);
    }
    ASSERT_NE(shape, nullptr) << c.geometry;
    EXPECT_EQ(fills, 0) << c.geometry << ": not a plain rectangle";
    EXPECT_EQ(shape->color, rgb_from_hex("336699")) << c.geometry;
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9, nearest_corner = 1e9;
    // Points are relative to the shape's origin. Each point is measured against all four corners,
    // and the nearest approach is kept.
    for (const auto& [px, py] : shape->points) {
      const double x = shape->x + px, y = shape->y + py;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      for (double cx : {72.0, 122.0}) {
        for (double cy : {72.0, 97.0}) nearest_corner = std::min(nearest_corner, std::hypot(x - cx, y - cy));
      }
    }
    // It fills its box edge to edge, its corners cut.
    EXPECT_NEAR(x0, 72, 0.01) << c.geometry;
    EXPECT_NEAR(x1, 122, 0.01) << c.geometry;
    EXPECT_NEAR(y0, 72, 0.01) << c.geometry;
    EXPECT_NEAR(y1, 97, 0.01) << c.geometry;
    EXPECT_GT(nearest_corner, c.corner_gap) << c.geometry;
  }
}

TEST(Tables, PatternedShadingLooksLikeItsMixOfColours) {
  struct Case {
    const char* shd;
    const char* want;
  } cases[] = {
      {"w:val=\"clear\" w:color=\"auto\" w:fill=\"00FF00\"", "00FF00"},
      {"w:val=\"clear\" w:color=\"auto\" w:fill=\"auto\"", ""},
      {"w:val=\"solid\" w:color=\"FF0000\" w:fill=\"auto\"", "FF0000"},
      {"w:val=\"pct5\" w:color=\"auto\" w:fill=\"auto\"", "F2F2F2"},
      {"w:val=\"pct25\" w:color=\"000000\" w:fill=\"FFFFFF\"", "BFBFBF"},
      {"w:val=\"pct50\" w:color=\"0000FF\" w:fill=\"FFFF00\"", "808080"},
  };
  // pctN lays N% of the pattern colour over the fill, with an auto pattern taken as black and an
  // auto fill as white. pct5 gives 255 × 0.95 ≈ 242 = F2 per channel, and pct25 black over white
  // gives 191 = BF. pct50 of blue over yellow averages every channel to 128 = 80. clear with an
  // auto fill gives no shading, and solid uses the pattern colour alone.
  std::string rows;
  for (const auto& c : cases)
    rows += std::string("<w:tr><w:tc><w:tcPr><w:shd ") + c.shd + "/></w:tcPr>" + para("x") + "</w:tc></w:tr>";
  Document d = build("<w:tbl><w:tblGrid><w:gridCol w:w=\"2000\"/></w:tblGrid>" + rows + "</w:tbl>");
  ASSERT_EQ(d.body.size(), 1u);
  const auto& t = *d.body[0].table;
  ASSERT_EQ(t.rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(t.rows[i].cells[0].shading, cases[i].want) << cases[i].shd;
}

}  // namespace
