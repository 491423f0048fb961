// End to end: DOCX in, PDF out, read back with poppler. Failures leave no
// output and no temporary file behind.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "docx2pdf/docx2pdf.h"
#include "docx2pdf/render.h"
#include "docx2pdf/read/model.h"
#include "helpers.h"

using namespace docx2pdf;
using namespace docx2pdf_test;

namespace {

// Wraps text in one paragraph of one run; xml:space="preserve" keeps leading and trailing spaces,
// and ppr goes inside a w:pPr that is written even when empty.
std::string para(const std::string& text, const std::string& ppr = "") {
  return "<w:p><w:pPr>" + ppr + "</w:pPr><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The surface as PNG bytes; the surface is destroyed.
std::string png_of(cairo_surface_t* s) {
  // Cairo hands the encoded PNG to the lambda chunk by chunk; the closure pointer is this string,
  // so the chunks are appended in order.
  std::string out;
  cairo_surface_write_to_png_stream(
      s, [](void* c, const unsigned char* d, unsigned int n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

// A w by h picture of one flat colour, for cases where only a picture that decodes matters.
std::string png_bytes(int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
  cairo_paint(cr);
  cairo_destroy(cr);
  return png_of(s);
}

// The extent is in EMU, 914400 to the inch, so 914400 by 457200 is an inch wide and half an inch
// high; the picture comes from relationship rid.
std::string inline_picture(const std::string& rid, long cx, long cy) {
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) +
         "\"/><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"" + rid +
         "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}

// Each test gets its own ScratchDir, and SetUp calls use_test_fonts before the test body converts
// anything.
class Convert : public ::testing::Test {
 protected:
  void SetUp() override { use_test_fonts(); }
  ScratchDir dir;

  // Converts `bytes`; on success returns the PDF path.
  common::Status run(const std::string& bytes, const std::string& out_name = "out.pdf") {
    // The input is always written as in.docx, replacing the previous case's, which is why the
    // folder checks expect only in.docx and out.pdf.
    dir.write("in.docx", bytes);
    return convert(dir.file("in.docx"), dir.file(out_name));
  }
};

TEST_F(Convert, WritesAReadablePdfAndReplacesAnOldOne) {
  // A stale file under the output name must be replaced by the new PDF.
  dir.write("out.pdf", "old contents");
  auto st = run(make_docx(para("Hello renderer") + para("Second paragraph")));
  ASSERT_TRUE(st.ok()) << st.error();
  std::string pdf = read_file(dir.file("out.pdf"));
  // A real PDF is well over 100 bytes and starts with the "%PDF" signature; the leftover "old
  // contents" would fail both checks.
  ASSERT_GT(pdf.size(), 100u);
  EXPECT_EQ(pdf.substr(0, 4), "%PDF");
  std::string missing;
  // The expected strings have no spaces, matching the squeezed text, and must appear in this
  // order.
  EXPECT_TRUE(in_order(squeeze(pdf_text(dir.file("out.pdf"))), {"Hellorenderer", "Secondparagraph"}, &missing)) << missing;
  // Only the input and the output remain, so nothing written on the way to the output is left
  // behind.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.docx", "out.pdf"}));
}

TEST_F(Convert, FailuresLeaveNoOutputAndNoTemporaryFile) {
  std::string deep = para("x");
  // Each round wraps the content in a one-row, one-cell table, ending at kMaxTableNesting + 2
  // levels, two past the limit.
  for (int i = 0; i < kMaxTableNesting + 2; ++i) deep = "<w:tbl><w:tr><w:tc>" + deep + "</w:tc></w:tr></w:tbl><w:p/>";
  std::string deep_xml = para("x");
  // Two hundred nested content controls make the XML deep without nesting any table, so the depth
  // limit trips instead.
  for (int i = 0; i < 200; ++i) deep_xml = "<w:sdt><w:sdtContent>" + deep_xml + "</w:sdtContent></w:sdt>";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_part;
  } cases[] = {
      {"empty", "", "empty"},
      {"not a zip", "%PDF-1.4 pretending", "not a DOCX package"},
      {"no document", make_zip({{"word/styles.xml", "<w:styles/>"}}), "no main document"},
      {"external entity", make_zip({{"word/document.xml", "<!DOCTYPE d [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><w:document>&e;</w:document>"}}), "DOCTYPE"},
      {"deep tables", make_docx(deep), "nests tables deeper"},
      {"deep xml", make_docx(deep_xml), "deeper than"},
      {"zip bomb", make_docx(para("x"), {{"word/media/bomb.bin", std::string(64u << 20, '\0')}}), "compression ratio"},
  };
  // Errors are matched on a fragment of their message, so wording around the fragment may change.
  for (const auto& c : cases) {
    auto st = run(c.bytes);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().find(c.error_part), std::string::npos) << c.name << ": " << st.error();
    // After each failure the folder holds the input alone: no PDF and no partial file.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.docx"}) << c.name;
  }
  // A missing input and an unwritable target are errors too.
  auto missing = convert(dir.file("nope.docx"), dir.file("out.pdf"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("nope.docx"), std::string::npos);
  dir.write("in.docx", make_docx(para("x")));
  // The target's folder does not exist, so the PDF cannot be written; nothing may appear in the
  // scratch folder either.
  auto unwritable = convert(dir.file("in.docx"), dir.file("no/such/folder/out.pdf"));
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.docx"});
}

TEST_F(Convert, AnOutputThatRefusesFailsTheConversion) {
  // A picture of noise does not compress, so the PDF reaches the output in more than one block.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 400);
  // A linear congruential generator seeded with 12345 fills every byte of the surface (stride
  // times 400 rows), giving pixels PNG cannot compress.
  unsigned x = 12345;
  unsigned char* px = cairo_image_surface_get_data(s);
  for (int i = 0; i < cairo_image_surface_get_stride(s) * 400; ++i) {
    x = x * 1103515245u + 12345u;
    px[i] = static_cast<unsigned char>(x >> 16);
  }
  // Pixels were written straight into the surface's memory, so cairo must be told before it
  // encodes them.
  cairo_surface_mark_dirty(s);
  std::string noise;
  cairo_surface_write_to_png_stream(
      s, [](void* c, const unsigned char* d, unsigned int n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &noise);
  cairo_surface_destroy(s);
  const std::string rels =
      "<Relationship Id=\"p1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"media/n.png\"/>";
  // 3657600 EMU is four inches square, so the noise picture is drawn large; "after" follows it.
  const std::string docx = make_docx("<w:p>" + inline_picture("p1", 3657600, 3657600) + "</w:p>" + para("after"),
                                     {{"word/media/n.png", noise}}, rels);
  std::string whole;
  int blocks = 0;
  // The callback gets the PDF block by block; returning true accepts the block, and counting the
  // calls shows how many blocks there are.
  ASSERT_TRUE(docx2pdf::convert_bytes(docx, [&](std::string_view piece) {
                ++blocks;
                whole.append(piece);
                return true;
              }).ok());
  // More than one block is needed for refusing the second call and refusing the last to be
  // distinct cases.
  ASSERT_GT(blocks, 1);
  EXPECT_EQ(whole.substr(0, 5), "%PDF-");
  EXPECT_NE(whole.find("%%EOF"), std::string::npos);
  // The callback returns false on call number refuse_at: with refuse_at 2, call 1 gives 1 < 2,
  // true, and call 2 gives 2 < 2, false; the conversion must fail and stop calling.
  for (int refuse_at : {1, 2, blocks}) {
    int calls = 0;
    auto st = docx2pdf::convert_bytes(docx, [&](std::string_view) { return ++calls < refuse_at; });
    EXPECT_FALSE(st.ok()) << "refusing call " << refuse_at;
    EXPECT_EQ(calls, refuse_at) << "the output was called again after refusing";
  }
}

TEST_F(Convert, PageCountIsBounded) {
  std::string body;
  // Each of the twelve paragraphs ends in a page break, so the document has 13 pages, the last one
  // empty.
  for (int i = 0; i < 12; ++i) body += "<w:p><w:r><w:t>page</w:t><w:br w:type=\"page\"/></w:r></w:p>";
  auto pkg = read_package_bytes(make_docx(body));
  ASSERT_TRUE(pkg.ok());
  auto doc = build_document(*pkg);
  ASSERT_TRUE(doc.ok());
  RenderOptions five;
  // A limit of five pages, below the document's 13, must make rendering fail with a message naming
  // the limit.
  five.max_pages = 5;
  auto st = render_pdf(*doc, [](std::string_view) { return true; }, five);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("more than 5 pages"), std::string::npos) << st.error();

  // Under the default options the same 13 pages convert.
  ASSERT_TRUE(run(make_docx(body)).ok());
  EXPECT_EQ(pdf_page_sizes(dir.file("out.pdf")).size(), 13u);
}

TEST_F(Convert, SectionsSetPageSizeAndOrientation) {
  // Page sizes are in twentieths of a point: 12240 by 15840 is 612 by 792 pt, and 16838 by 11906
  // is 841.9 by 595.3 pt, the figures checked below.
  std::string body =
      para("portrait letter") +
      "<w:p><w:pPr><w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:pPr></w:p>" + para("landscape a4") +
      "<w:p><w:pPr><w:sectPr><w:pgSz w:w=\"16838\" w:h=\"11906\" w:orient=\"landscape\"/>"
      "<w:pgMar w:top=\"720\" w:right=\"720\" w:bottom=\"720\" w:left=\"720\"/></w:sectPr></w:pPr></w:p>" +
      para("continuous goes on the same page") + "<w:sectPr><w:type w:val=\"continuous\"/><w:pgSz w:w=\"16838\" w:h=\"11906\"/></w:sectPr>";
  ASSERT_TRUE(run(make_docx(body)).ok());
  auto sizes = pdf_page_sizes(dir.file("out.pdf"));
  // The last section is continuous, so it adds no page: two pages in all.
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_NEAR(sizes[0].first, 612, 1);
  EXPECT_NEAR(sizes[0].second, 792, 1);
  EXPECT_NEAR(sizes[1].first, 841.9, 1);
  EXPECT_NEAR(sizes[1].second, 595.3, 1);
  // Page 2 holds the landscape section's text and the continuous section that goes on after it.
  std::string p2 = squeeze(pdf_text(dir.file("out.pdf"), 2, 2));
  EXPECT_NE(p2.find("landscapea4"), std::string::npos);
  EXPECT_NE(p2.find("continuousgoesonthesamepage"), std::string::npos);
}

TEST_F(Convert, HeadersAndFootersFollowFirstEvenAndDefault) {
  auto hf = [](const char* tag, const std::string& text) {
    return std::string("<w:") + tag + " " + kNs + ">" + para(text) + "</w:" + tag + ">";
  };
  std::string rels;
  std::map<std::string, std::string> parts;
  // Each kind gets a header part and a footer part, and relationships h<kind> and f<kind> that the
  // section's references name.
  const char* kinds[] = {"default", "first", "even"};
  std::string refs;
  for (const char* k : kinds) {
    std::string name = std::string("header_") + k + ".xml";
    std::string fname = std::string("footer_") + k + ".xml";
    parts["word/" + name] = hf("hdr", std::string("Header ") + k);
    // The footer holds a simple PAGE field and a complex NUMPAGES field; their stored results, 0
    // and 9, must be replaced by the page number and the count, 3.
    parts["word/" + fname] = "<w:ftr " + std::string(kNs) + "><w:p><w:r><w:t xml:space=\"preserve\">" + k +
                             " footer page </w:t></w:r><w:fldSimple w:instr=\"PAGE\"><w:r><w:t>0</w:t></w:r></w:fldSimple>"
                             "<w:r><w:t xml:space=\"preserve\"> of </w:t></w:r><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
                             "<w:r><w:instrText>NUMPAGES</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>"
                             "<w:r><w:t>9</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p></w:ftr>";
    rels += std::string("<Relationship Id=\"h") + k + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/header\" Target=\"" + name + "\"/>";
    rels += std::string("<Relationship Id=\"f") + k + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer\" Target=\"" + fname + "\"/>";
    refs += std::string("<w:headerReference w:type=\"") + k + "\" r:id=\"h" + k + "\"/>";
    refs += std::string("<w:footerReference w:type=\"") + k + "\" r:id=\"f" + k + "\"/>";
  }
  // evenAndOddHeaders turns on the even kind, and titlePg in the section turns on the first kind:
  // page 1 takes first, page 2 even and page 3 default.
  parts["word/settings.xml"] = std::string("<w:settings ") + kNs + "><w:evenAndOddHeaders/></w:settings>";
  std::string body;
  for (int i = 1; i <= 3; ++i) {
    // Page breaks after Body 1 and Body 2 only, so there are exactly three pages.
    body += "<w:p><w:r><w:t>Body " + std::to_string(i) + "</w:t>" + (i < 3 ? "<w:br w:type=\"page\"/>" : "") + "</w:r></w:p>";
  }
  body += "<w:sectPr>" + refs + "<w:titlePg/></w:sectPr>";
  ASSERT_TRUE(run(make_docx(body, parts, rels)).ok());
  std::string pdf = dir.file("out.pdf");
  std::string missing;
  // Content order, as a reader (or a screen reader) takes it: header, body, footer.
  EXPECT_TRUE(in_order(squeeze(pdf_text(pdf, 1, 1, true)), {"Headerfirst", "Body1", "firstfooterpage1of3"}, &missing)) << missing;
  EXPECT_TRUE(in_order(squeeze(pdf_text(pdf, 2, 2, true)), {"Headereven", "Body2", "evenfooterpage2of3"}, &missing)) << missing;
  EXPECT_TRUE(in_order(squeeze(pdf_text(pdf, 3, 3, true)), {"Headerdefault", "Body3", "defaultfooterpage3of3"}, &missing)) << missing;
}

TEST_F(Convert, TablesReadInOrderAndLongRowsBreakAcrossPages) {
  // Two columns of 3000 twentieths, 150 pt each; both tables use this grid.
  std::string grid = "<w:tblGrid><w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"3000\"/></w:tblGrid>";
  // Cell B2 holds a nested table before its own paragraph, so N1 and N2 must come out before B2.
  std::string small = "<w:tbl>" + grid + "<w:tr><w:tc>" + para("A1") + "</w:tc><w:tc>" + para("B1") + "</w:tc></w:tr><w:tr><w:tc>" +
                      para("A2") + "</w:tc><w:tc><w:tbl>" + grid + "<w:tr><w:tc>" + para("N1") + "</w:tc><w:tc>" + para("N2") +
                      "</w:tc></w:tr></w:tbl>" + para("B2") + "</w:tc></w:tr></w:tbl>";
  std::string long_cell;
  // One cell of 150 paragraphs makes a row taller than a page, so the row has to break across
  // pages.
  for (int i = 0; i < 150; ++i) long_cell += para("row line " + std::to_string(i));
  std::string big = "<w:tbl>" + grid + "<w:tr><w:tc>" + long_cell + "</w:tc><w:tc>" + para("side") + "</w:tc></w:tr></w:tbl>";
  ASSERT_TRUE(run(make_docx(para("before") + small + para("between") + big + para("after"))).ok());
  std::string pdf = dir.file("out.pdf");
  std::string text = squeeze(pdf_text(pdf, 0, 0, true));
  std::string missing;
  EXPECT_TRUE(in_order(text, {"before", "A1", "B1", "A2", "N1", "N2", "B2", "between", "rowline0", "rowline1", "rowline75",
                              "rowline149", "after"},
                       &missing))
      << missing;
  // The 150-line row alone needs more than a page, so the document spans at least three.
  EXPECT_GE(pdf_page_sizes(pdf).size(), 3u);
}

TEST_F(Convert, PicturesAreDrawnAndUnknownFormatsGetAPlaceholder) {
  std::string rels =
      "<Relationship Id=\"p1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"media/a.png\"/>"
      "<Relationship Id=\"p2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"media/b.gif\"/>"
      "<Relationship Id=\"p3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"file:///etc/passwd\" TargetMode=\"External\"/>"
      "<Relationship Id=\"p4\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"media/broken.png\"/>";
  // The fourth picture's width, 9144000000 EMU, is 10000 inches; it comes with a PNG cut to its
  // first 40 bytes.
  std::string body = "<w:p><w:r><w:t xml:space=\"preserve\">see </w:t></w:r>" + inline_picture("p1", 914400, 457200) +
                     inline_picture("p2", 914400, 914400) + inline_picture("p3", 914400, 914400) +
                     inline_picture("p4", 9144000000L, 914400) + "<w:r><w:t xml:space=\"preserve\"> done</w:t></w:r></w:p>";
  std::string broken = png_bytes(4, 4).substr(0, 40);
  ASSERT_TRUE(run(make_docx(body, {{"word/media/a.png", png_bytes(40, 20)}, {"word/media/b.gif", "GIF89a...."},
                                   {"word/media/broken.png", broken}},
                            rels))
                  .ok());
  // Only a.png becomes an image in the PDF: the GIF bytes are not a picture, the linked one is not
  // read and the broken PNG does not decode.
  EXPECT_EQ(pdf_image_count(dir.file("out.pdf")), 1);
  std::string missing;
  // Text on both sides of the pictures comes through in order, so no picture stops the paragraph.
  EXPECT_TRUE(in_order(squeeze(pdf_text(dir.file("out.pdf"))), {"see", "done"}, &missing)) << missing;
}

// A one-pixel red BMP (24 bits, bottom-up rows padded to four bytes).
std::string red_bmp() {
  auto le = [](std::string& s, unsigned v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string b = "BM";
  // The file is 58 bytes, 54 of headers and 4 of pixel data, which starts at offset 54.
  le(b, 58, 4), le(b, 0, 4), le(b, 54, 4);                           // file header
  // A 40-byte info header for a 1 by 1 picture of one plane and 24 bits per pixel.
  le(b, 40, 4), le(b, 1, 4), le(b, 1, 4), le(b, 1, 2), le(b, 24, 2);  // info header
  // No compression, 4 bytes of pixel data, and 2835 pixels per metre, about 72 per inch.
  le(b, 0, 4), le(b, 4, 4), le(b, 2835, 4), le(b, 2835, 4), le(b, 0, 4), le(b, 0, 4);
  b += std::string("\x00\x00\xFF\x00", 4);  // blue, green, red, padding
  return b;
}

// Metafile pictures built record by record, little-endian.
struct Le {
  std::string s;
  // Each call appends a value low byte first and returns the builder, so a record is written as
  // one chain of calls.
  Le& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  Le& u16(std::uint16_t v) {
    s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8);
    return *this;
  }
};

std::string emf_record(std::uint32_t type, const std::string& params) {
  // The size field counts the 8-byte type and size header as well: four bytes of parameters give a
  // record of 12.
  return Le().u32(type).u32(static_cast<std::uint32_t>(8 + params.size())).s + params;
}

// An EMF of `px` x `px` pixels (a device of px x px over 100 x 100 mm) whose
// frame starts `origin` pixels in, `records` between its header and its end.
std::string emf(const std::vector<std::string>& records, std::uint32_t px = 100, std::uint32_t origin = 0) {
  std::string body;
  for (const auto& r : records) body += r;
  // The closing record goes after the caller's records, so each picture is complete without adding
  // it.
  body += emf_record(14, Le().u32(0).u32(16).u32(20).s);
  // With origin 40 of 100 px, o is 40 * 10000 / 100 = 4000 hundredths of a millimetre, the same 40
  // percent of the 100 mm frame.
  const std::uint32_t o = origin * 10000 / px;  // in the frame's hundredths of a millimetre
  Le h;
  // Bounds run in pixels from origin to origin + px - 1; the frame spans 10000 hundredths of a
  // millimetre from o.
  h.u32(1).u32(88).u32(origin).u32(origin).u32(origin + px - 1).u32(origin + px - 1).u32(o).u32(o).u32(o + 10000).u32(o + 10000);
  // The size covers the 88-byte header and the body; the record count is the caller's records plus
  // the header and the closing record.
  h.u32(0x464D4520).u32(0x10000).u32(static_cast<std::uint32_t>(88 + body.size())).u32(static_cast<std::uint32_t>(records.size() + 2));
  // The device is px by px pixels over 100 by 100 mm, so 100 px are 100 mm and a pixel is a
  // millimetre.
  h.u16(4).u16(0).u32(0).u32(0).u32(0).u32(px).u32(px).u32(100).u32(100);
  return h.s + body;
}

std::string emf_red_brush() {
  // The brush is made as object 1 and selected by that number before the pen is selected.
  return emf_record(39, Le().u32(1).u32(0).u32(0x0000FF).u32(0).s) + emf_record(37, Le().u32(1).s) +
         emf_record(37, Le().u32(0x80000008).s);  // and the null pen
}

// The point count is written apart from xy, so a count of 1000 with only two points given claims
// points past the end of the record.
std::string emf_polygon16(std::uint32_t count, const std::vector<int>& xy) {
  Le p;
  p.u32(0).u32(0).u32(100).u32(100).u32(count);
  for (int v : xy) p.u16(static_cast<std::uint16_t>(v));
  return emf_record(86, p.s);
}

// A one-pixel red bitmap stretched over the whole picture.
std::string emf_red_bitmap() {
  Le bmi;
  // A 40-byte info header for one pixel of 24 bits, with 4 bytes of pixel data.
  bmi.u32(40).u32(1).u32(1).u16(1).u16(24).u32(0).u32(4).u32(0).u32(0).u32(0).u32(0);
  const std::string bits("\x00\x00\xFF\x00", 4);
  Le p;
  p.u32(0).u32(0).u32(99).u32(99).u32(0).u32(0).u32(0).u32(0).u32(1).u32(1);
  // The info header sits at byte 80 of the record (8 of record header plus 72 of parameters) and
  // is 40 long, so the pixels begin at 120 and take 4.
  p.u32(80).u32(40).u32(120).u32(4).u32(0).u32(0x00CC0020).u32(100).u32(100);
  return emf_record(81, p.s + bmi.s + bits);
}

// A placeable WMF of one inch square: a red rectangle over it all.
std::string red_wmf() {
  Le head;
  head.u32(0x9AC6CDD7).u16(0).u16(0).u16(0).u16(100).u16(100).u16(100).u32(0);
  std::uint16_t sum = 0;
  // The checksum is the XOR of the ten 16-bit words in the 20 bytes before it.
  for (std::size_t i = 0; i < 20; i += 2) sum ^= static_cast<std::uint16_t>(static_cast<unsigned char>(head.s[i]) | static_cast<unsigned char>(head.s[i + 1]) << 8);
  head.u16(sum);
  Le rec;
  rec.u32(5).u16(0x020B).u16(0).u16(0);                       // window origin
  rec.u32(5).u16(0x020C).u16(100).u16(100);                   // window extent
  rec.u32(7).u16(0x02FC).u16(0).u32(0x0000FF).u16(0);         // red brush
  rec.u32(4).u16(0x012D).u16(0);                              // select it
  rec.u32(7).u16(0x041B).u16(100).u16(100).u16(0).u16(0);     // rectangle
  rec.u32(3).u16(0);                                          // end
  Le meta;
  // The size is in 16-bit words: 18 bytes of this header plus the records, halved; 7 is the length
  // in words of the longest record.
  meta.u16(1).u16(9).u16(0x0300).u32(static_cast<std::uint32_t>((18 + rec.s.size()) / 2)).u16(1).u32(7).u16(0);
  return head.s + meta.s + rec.s;
}

TEST_F(Convert, PicturesBeyondPngAndJpegAreDrawnWhereADecoderReadsThem) {
  // One red pixel each, stretched over a square inch: a drawn picture inks the
  // whole square, the placeholder only its outline and diagonals, and a
  // linked picture (never fetched) leaves its place blank.
  const std::string red_gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\x00\x00\x00\x00\x00"
                            ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                            35);
  const std::string svg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                          "<rect width=\"10\" height=\"10\" fill=\"#f00\"/></svg>";
  enum class Shows { Picture, Placeholder, Nothing };
  struct Case {
    const char* what;
    std::string part;
    std::string bytes;
    Shows shows;
    // The expected number of images in the PDF: a drawn vector picture adds none.
    int bitmaps;  // SVG stays vector drawing, not a bitmap
    bool linked = false;
  } cases[] = {
      {"GIF", "a.gif", red_gif, Shows::Picture, 1},
      {"BMP", "a.bmp", red_bmp(), Shows::Picture, 1},
      {"SVG", "a.svg", svg, Shows::Picture, 0},
      {"damaged GIF", "b.gif", red_gif.substr(0, 20), Shows::Placeholder, 0},
      {"SVG that is not XML", "b.svg", "<svg <<", Shows::Placeholder, 0},
      {"EMF without records", "a.emf", std::string(40, '\0') + " EMF" + std::string(40, '\0'), Shows::Placeholder, 0},
      {"EMF polygon in a brush of its own", "b.emf", emf({emf_red_brush(), emf_polygon16(4, {0, 0, 100, 0, 100, 100, 0, 100})}),
       Shows::Picture, 0},
      {"EMF rectangle in logical units the window maps onto the picture", "c.emf",
       emf({emf_red_brush(), emf_record(17, Le().u32(8).s), emf_record(9, Le().u32(10).u32(10).s),
            emf_record(11, Le().u32(100).u32(100).s), emf_record(43, Le().u32(0).u32(0).u32(10).u32(10).s)}),
       Shows::Picture, 0},
      {"EMF bitmap", "d.emf", emf({emf_red_bitmap()}), Shows::Picture, 1},
      {"EMF polygon whose points run past its record", "e.emf", emf({emf_red_brush(), emf_polygon16(1000, {0, 0, 100, 0})}),
       Shows::Placeholder, 0},
      {"WMF", "a.wmf", red_wmf(), Shows::Picture, 1},
      {"linked picture, its file beside the document", "a.png", png_bytes(4, 4), Shows::Nothing, 0, true},
  };
  for (const auto& c : cases) {
    // A linked picture's target is an outside file; its bytes are still stored under word/media,
    // so it stays blank only because the link is not followed.
    const std::string rels =
        "<Relationship Id=\"p1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
        "Target=\"" + std::string(c.linked ? "file:///tmp/" : "media/") + c.part + "\"" +
        (c.linked ? " TargetMode=\"External\"" : "") + "/>";
    ASSERT_TRUE(run(make_docx("<w:p>" + inline_picture("p1", 914400, 914400) + "</w:p>", {{"word/media/" + c.part, c.bytes}},
                              rels))
                    .ok())
        << c.what;
    const std::string pdf = dir.file("out.pdf");
    // Dark pixels across the whole of page 1, 612 by 792 pt.
    const int inked = pdf_dark_pixels(pdf, 1, 0, 0, 612, 792);
    switch (c.shows) {
      // The inch square is 72 by 72 points; a drawn picture inks more than 80 percent, 4147 of
      // 5184.
      case Shows::Picture: EXPECT_GT(inked, 72 * 72 * 8 / 10) << c.what; break;
      case Shows::Placeholder:
        EXPECT_GT(inked, 0) << c.what << ": the placeholder box";
        // Outline and diagonals ink some pixels but fewer than half the square, 2592.
        EXPECT_LT(inked, 72 * 72 / 2) << c.what;
        break;
      case Shows::Nothing: EXPECT_EQ(inked, 0) << c.what; break;
    }
    // Raster formats embed one image and vector drawing embeds none; a placeholder embeds none
    // either.
    EXPECT_EQ(pdf_image_count(pdf), c.bitmaps) << c.what;
  }
}

TEST_F(Convert, TextInAnEmfPictureComesOutAsTextInItsBox) {
  // A font of the letters' own size 20 (in the picture's 100 pixels), and
  // "Metafile" on a baseline 10 px in and 50 px down the picture's frame, the
  // picture an inch square at (72, 72). A frame that does not start at the
  // device's origin moves the text with it.
  for (const std::uint32_t origin : {0u, 40u}) {
    Le font;
    // The height is written as -20 and the weight as 400.
    font.u32(1).u32(static_cast<std::uint32_t>(-20)).u32(0).u32(0).u32(0).u32(400).u32(0).u32(0);
    std::string face;
    for (char ch : std::string("Arial")) face += ch, face += '\0';
    // The face name is stored as two bytes a character and padded with zeros to 64 bytes.
    face.resize(64, '\0');
    const std::string word = "Metafile";
    Le text;
    // The reference point is origin + 10 by origin + 50 in device pixels, so a frame moved by
    // origin leaves it at the same place in the picture.
    text.u32(0).u32(0).u32(100).u32(100).u32(1).u32(0).u32(0).u32(origin + 10).u32(origin + 50);
    // The string starts at byte 76 of the record (44 bytes before the count, then count, offset,
    // options, a 16-byte rectangle and the spacing offset); the spacing follows the eight two-byte
    // characters, at 76 + 16 = 92.
    text.u32(static_cast<std::uint32_t>(word.size())).u32(76).u32(0).u32(0).u32(0).u32(100).u32(100).u32(76 + 2 * word.size());
    for (char ch : word) text.u16(static_cast<unsigned char>(ch));
    // Each character advances 10 px, 7.2 pt, so the eight of them take 57.6 pt and the word ends
    // before the square's right edge at 144.
    for (std::size_t i = 0; i < word.size(); ++i) text.u32(10);
    const std::string picture = emf({emf_record(82, font.s + face), emf_record(37, Le().u32(1).s), emf_record(24, Le().u32(0).s),
                                     emf_record(22, Le().u32(24).s), emf_record(84, text.s)},
                                    100, origin);
    const std::string rels =
        "<Relationship Id=\"p1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"media/a.emf\"/>";
    ASSERT_TRUE(run(make_docx("<w:p>" + inline_picture("p1", 914400, 914400) + "</w:p>", {{"word/media/a.emf", picture}}, rels)).ok());
    const WordBox box = pdf_word_box(dir.file("out.pdf"), word);
    ASSERT_EQ(box.page, 1) << "frame at " << origin;
    // 10 px in is 7.2 pt; the baseline 50 px down is 36 pt, the letters above it.
    EXPECT_NEAR(box.x, 72 + 7.2, 2) << "frame at " << origin;
    EXPECT_LT(box.y, 72 + 36) << "frame at " << origin;
    EXPECT_GT(box.y2, 72 + 30) << "frame at " << origin;
    EXPECT_LT(box.x2, 144) << "frame at " << origin;
  }
}

TEST_F(Convert, VectorPicturesDrawnFarBelowTheirOwnSizeComeOut) {
  // Cairo 1.16 aborts the whole process when the PDF replays a recorded
  // drawing at under about 1/512 of its size: a Word picture squeezed into a
  // point, or a frame of a million units in an ordinary box. Each case runs
  // in a child, so that an abort fails the case instead of the test run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto red_square = [](std::uint32_t px) {
    // A red square filling a picture of px pixels, so px sets how far the picture is squeezed into
    // its box.
    return emf({emf_red_brush(), emf_record(43, Le().u32(0).u32(0).u32(px).u32(px).s)}, px);
  };
  const auto svg = [](int units) {
    const std::string n = std::to_string(units);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + n + "\" height=\"" + n + "\"><rect width=\"" + n +
           "\" height=\"" + n + "\" fill=\"#f00\"/></svg>";
  };
  struct Case {
    const char* what;
    std::string part, bytes;
    long box_emu;  // 12700 to the point
    bool inks_box;
  } cases[] = {
      {"EMF rectangle of 1000 px in a box of one point", "a.emf", red_square(1000), 12700, false},
      {"EMF of 360000 px in a box of 360 points", "a.emf", red_square(360000), 360 * 12700L, true},
      {"EMF bitmap inside its clip, 1000 px in a box of one point", "a.emf",
       emf({emf_red_bitmap(), emf_red_brush(), emf_record(43, Le().u32(0).u32(0).u32(1000).u32(1000).s)}, 1000), 12700,
       false},
      {"SVG of 100000 units in a box of 100 points", "a.svg", svg(100000), 100 * 12700L, true},
      {"EMF at an ordinary scale", "a.emf", red_square(100), 100 * 12700L, true},
  };
  for (const auto& c : cases) {
    const std::string rels =
        "<Relationship Id=\"p1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
        "Target=\"media/" + c.part + "\"/>";
    const std::string docx = make_docx("<w:p>" + inline_picture("p1", c.box_emu, c.box_emu) + "</w:p>" + para("after"),
                                       {{"word/media/" + c.part, c.bytes}}, rels);
    // The old PDF is removed first, so a child that dies leaves no file from the previous case to
    // be checked.
    std::filesystem::remove(dir.file("out.pdf"));
    // The child exits 0 only when the conversion succeeds; a crash or a failed conversion fails
    // the case, and the parent then reads the PDF the child wrote.
    EXPECT_EXIT(std::exit(run(docx).ok() ? 0 : 1), ::testing::ExitedWithCode(0), "") << c.what;
    const std::string pdf = dir.file("out.pdf");
    if (!std::filesystem::exists(pdf)) continue;  // the failed child is reported above
    EXPECT_NE(pdf_text(pdf).find("after"), std::string::npos) << c.what;
    if (c.inks_box) {
      // The box side in points: 360 * 12700 EMU is 360 pt.
      const double side = c.box_emu / 12700.0;
      // The picture stands at the top left margin corner (72, 72) and fills its box.
      EXPECT_GT(pdf_dark_pixels(pdf, 1, 72, 72, 72 + side, 72 + side), side * side * 8 / 10) << c.what;
    }
  }
}

TEST_F(Convert, PicturesTakeTheirCroppingTurnAndMirroring) {
  // A picture dark in its bottom half, an inch square at the page's top left
  // margin corner (72, 72): which half of the box is inked shows the turn.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 200);
  cairo_t* cr = cairo_create(surface);
  // White above and dark blue below row 100 of the 200 by 200 picture.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0.5);
  cairo_rectangle(cr, 0, 100, 200, 100);
  cairo_fill(cr);
  cairo_destroy(cr);
  const std::string png = png_of(surface);
  const std::string rels =
      "<Relationship Id=\"p1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"media/a.png\"/>";
  enum class Dark { Bottom, Top, All, None };
  struct Case {
    const char* what;
    std::string xfrm;
    Dark dark;
    std::string crop = "";
  } cases[] = {
      {"as it is", "", Dark::Bottom},
      {"mirrored top to bottom", " flipV=\"1\"", Dark::Top},
      {"turned half round", " rot=\"10800000\"", Dark::Top},
      {"mirrored left to right", " flipH=\"1\"", Dark::Bottom},
      {"mirrored and turned half round", " flipV=\"1\" rot=\"10800000\"", Dark::Bottom},
      {"its top half cut off", "", Dark::All, "<a:srcRect t=\"50000\"/>"},
      {"its bottom half cut off", "", Dark::None, "<a:srcRect b=\"50000\"/>"},
  };
  for (const auto& c : cases) {
    const std::string body =
        "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"914400\"/><a:graphic><a:graphicData><pic:pic>"
        "<pic:blipFill><a:blip r:embed=\"p1\"/>" + c.crop + "</pic:blipFill><pic:spPr><a:xfrm" + c.xfrm +
        "><a:off x=\"0\" y=\"0\"/><a:ext cx=\"914400\" cy=\"914400\"/></a:xfrm></pic:spPr></pic:pic></a:graphicData>"
        "</a:graphic></wp:inline></w:drawing></w:r></w:p>";
    ASSERT_TRUE(run(make_docx(body, {{"word/media/a.png", png}}, rels)).ok()) << c.what;
    const std::string pdf = dir.file("out.pdf");
    // Two bands 32 pt high, the top from 72 to 104 and the bottom from 112 to 144; the 8 pt
    // between them, over the dividing line at 108, is not checked.
    const int top = pdf_dark_pixels(pdf, 1, 72, 72, 144, 104), bottom = pdf_dark_pixels(pdf, 1, 72, 112, 144, 144);
    // A viewer smooths a scaled picture, so a cut edge may blur by a pixel of the picture.
    const int full = 72 * 32 * 9 / 10, clear = 72 * 32 / 20;
    const bool top_dark = c.dark == Dark::Top || c.dark == Dark::All, bottom_dark = c.dark == Dark::Bottom || c.dark == Dark::All;
    if (top_dark) EXPECT_GT(top, full) << c.what;
    else EXPECT_LT(top, clear) << c.what;
    if (bottom_dark) EXPECT_GT(bottom, full) << c.what;
    else EXPECT_LT(bottom, clear) << c.what;
  }
}

TEST_F(Convert, ListsFootnotesAndEndnotesAppearWhereTheyBelong) {
  // numId 5 points to abstract list 0: level 0 is an upper Roman "%1.", level 1 a decimal
  // "%1.%2.", giving I., I.1., I.2. and II.
  std::string numbering = std::string("<w:numbering ") + kNs + "><w:abstractNum w:abstractNumId=\"0\">"
      "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"upperRoman\"/><w:lvlText w:val=\"%1.\"/></w:lvl>"
      "<w:lvl w:ilvl=\"1\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.%2.\"/></w:lvl></w:abstractNum>"
      "<w:num w:numId=\"5\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>";
  // The notes have ids 2 and 3, but their marks in the text come out as 1 and 2, numbered by order
  // of reference.
  std::string notes = std::string("<w:footnotes ") + kNs + "><w:footnote w:type=\"separator\" w:id=\"-1\"><w:p/></w:footnote>"
      "<w:footnote w:id=\"2\"><w:p><w:r><w:footnoteRef/></w:r><w:r><w:t xml:space=\"preserve\"> The note text</w:t></w:r></w:p></w:footnote>"
      "<w:footnote w:id=\"3\"><w:p><w:r><w:footnoteRef/></w:r><w:r><w:t xml:space=\"preserve\"> Second page note</w:t></w:r></w:p></w:footnote>"
      "</w:footnotes>";
  std::string endnotes = std::string("<w:endnotes ") + kNs + "><w:endnote w:id=\"1\"><w:p><w:r><w:endnoteRef/></w:r>"
      "<w:r><w:t xml:space=\"preserve\"> Closing endnote</w:t></w:r></w:p></w:endnote></w:endnotes>";
  auto item = [](int lvl, const std::string& t) {
    return para(t, "<w:numPr><w:ilvl w:val=\"" + std::to_string(lvl) + "\"/><w:numId w:val=\"5\"/></w:numPr>");
  };
  std::string body = item(0, "Alpha") + item(1, "Beta") + item(1, "Gamma") + item(0, "Delta") +
                     "<w:p><w:r><w:t>Noted</w:t></w:r><w:r><w:footnoteReference w:id=\"2\"/></w:r>"
                     "<w:r><w:t>Ended</w:t></w:r><w:r><w:endnoteReference w:id=\"1\"/></w:r></w:p>"
                     "<w:p><w:r><w:br w:type=\"page\"/><w:t>Later</w:t></w:r><w:r><w:footnoteReference w:id=\"3\"/></w:r></w:p>" +
                     para("Last body line");
  std::string rels = "<Relationship Id=\"rEn\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/endnotes\" Target=\"endnotes.xml\"/>";
  ASSERT_TRUE(run(make_docx(body, {{"word/numbering.xml", numbering}, {"word/footnotes.xml", notes}, {"word/endnotes.xml", endnotes}}, rels)).ok());
  std::string pdf = dir.file("out.pdf");
  std::string p1 = squeeze(pdf_text(pdf, 1, 1, true));
  std::string p2 = squeeze(pdf_text(pdf, 2, 2, true));
  std::string missing;
  // Footnotes sit at the foot of the page that refers to them.
  EXPECT_TRUE(in_order(p1, {"I.Alpha", "I.1.Beta", "I.2.Gamma", "II.Delta", "Noted1", "Endedi", "1Thenotetext"}, &missing)) << missing;
  EXPECT_EQ(p1.find("Secondpagenote"), std::string::npos);
  EXPECT_EQ(p1.find("Closingendnote"), std::string::npos);
  // Endnotes close the document.
  EXPECT_TRUE(in_order(p2, {"Later2", "Lastbodyline", "2Secondpagenote"}, &missing)) << missing;
  // The endnote's mark comes out as "i", and its text follows the last body line.
  EXPECT_TRUE(in_order(p2, {"Lastbodyline", "iClosingendnote"}, &missing)) << missing;
}

TEST_F(Convert, RightToLeftAndCjkTextComeThrough) {
  std::string body = para("\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", "<w:bidi/>") +  // Arabic "marhaba"
                     para("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E") +                 // Japanese "nihongo"
                     para("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");      // Russian "privet"
  ASSERT_TRUE(run(make_docx(body)).ok());
  std::string text = squeeze(pdf_text(dir.file("out.pdf")));
  // The second and third paragraphs must come through as the same UTF-8 bytes.
  EXPECT_NE(text.find("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), std::string::npos) << text;
  EXPECT_NE(text.find("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"), std::string::npos) << text;
  // Arabic letters survive (pdftotext may give them in shaped presentation forms).
  EXPECT_GT(text.size(), std::string("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82").size() + 6);
}

TEST_F(Convert, WithAFontFolderItsFontsAndNoOthersAreUsed) {
  // Noto is installed on this machine (a CJK collection among it), but not in
  // the font folder: what the document asks for comes from the folder.
  if (std::system("fc-list | grep -q 'Noto Serif CJK'") != 0 || std::system("fc-list | grep -q 'Noto Sans:'") != 0)
    GTEST_SKIP() << "needs fonts-noto-core and fonts-noto-cjk installed";
  const auto run_in = [](const std::string& fonts, const std::string& text) {
    return "<w:p><w:r><w:rPr><w:rFonts w:ascii=\"" + fonts + "\" w:hAnsi=\"" + fonts + "\" w:eastAsia=\"" + fonts +
           "\"/></w:rPr><w:t>" + text + "</w:t></w:r></w:p>";
  };
  const std::string tokyo = "\xE6\x9D\xB1\xE4\xBA\xAC";
  // The document asks for Noto Sans and MS Mincho in every script slot of its runs.
  ASSERT_TRUE(run(make_docx(run_in("Noto Sans", "Latin") + run_in("MS Mincho", tokyo))).ok());
  const std::string fonts = pdf_fonts(dir.file("out.pdf"));
  EXPECT_EQ(fonts.find("Noto"), std::string::npos) << fonts;
  // The second run's characters must come from DroidSansFallback.
  EXPECT_NE(fonts.find("DroidSansFallback"), std::string::npos) << fonts;
  const std::string text = squeeze(pdf_text(dir.file("out.pdf")));
  EXPECT_NE(text.find("Latin"), std::string::npos) << text;
  EXPECT_NE(text.find(tokyo), std::string::npos) << text;
}

// Right-to-left words come out of the PDF whole and in their own order, marks
// included: text that search and copy find as it was written. (A lam-alef
// ligature maps to its characters in logical order, which pdftotext reverses;
// the words here have none.)
TEST_F(Convert, RightToLeftWordsComeOutOfThePdfWhole) {
  const std::vector<std::string> words = {"وعندما", "يُكفل", "للمراهقين", "الحق", "في", "التعبير", "إليهم"};
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  std::string body;
  // The same line under three justifications, so every word appears exactly three times in the
  // text.
  for (const char* jc : {"right", "both", "lowKashida"})
    body += para(line, std::string("<w:bidi/><w:jc w:val=\"") + jc + "\"/>");
  ASSERT_TRUE(run(make_docx(body)).ok());
  // Both plain and layout extraction must give each word whole.
  for (bool layout : {false, true}) {
    std::string text = layout ? pdf_layout_text(dir.file("out.pdf"))
                              : pdf_text(dir.file("out.pdf"));
    for (const auto& w : words) {
      std::size_t at = 0;
      int whole = 0;
      // Counts non-overlapping occurrences, resuming after each match.
      while ((at = text.find(w, at)) != std::string::npos) {
        ++whole;
        at += w.size();
      }
      EXPECT_EQ(whole, 3) << w << (layout ? " (layout)" : "") << "\n" << text;
    }
  }
}

// Lengthened joins belong to their letters: a line justified by kashida
// comes out of the PDF as the words it was written in, without tatweels.
TEST_F(Convert, KashidaLinesComeOutOfThePdfAsTheirWords) {
  const std::vector<std::string> words = {"وعندما", "يكفل", "للمراهقين", "الحق", "في", "التعبير", "إليهم"};
  std::string line;
  // The seven words four times over make one paragraph long enough to wrap, so each word must be
  // found four times.
  for (int i = 0; i < 4; ++i) {
    for (const auto& w : words) line += w + " ";
  }
  ASSERT_TRUE(run(make_docx(para(line, "<w:bidi/><w:jc w:val=\"highKashida\"/>"))).ok());
  const std::string text = pdf_text(dir.file("out.pdf"));
  // At least two newlines, so the paragraph wrapped and its lines were justified.
  ASSERT_GE(std::count(text.begin(), text.end(), '\n'), 2) << "justified lines:\n" << text;
  EXPECT_EQ(text.find("\u0640"), std::string::npos) << text;
  for (const auto& w : words) {
    std::size_t whole = 0;
    // Counts non-overlapping occurrences, resuming after each match.
    for (std::size_t at = text.find(w); at != std::string::npos; at = text.find(w, at + w.size())) ++whole;
    EXPECT_EQ(whole, 4u) << w << "\n" << text;
  }
}

}  // namespace

namespace {

// Pages of 648 points of text area; every line here is exactly 20 points.
std::string exact_para(const std::string& lines, const std::string& extra_ppr = "") {
  std::string runs;
  std::size_t start = 0;
  while (true) {
    // Without a further '|', find gives npos and substr takes the rest of the string as the last
    // line.
    auto bar = lines.find('|', start);
    runs += "<w:r><w:t>" + lines.substr(start, bar - start) + "</w:t></w:r>";
    if (bar == std::string::npos) break;
    runs += "<w:r><w:br/></w:r>";
    start = bar + 1;
  }
  // An exact line of 400 twentieths is 20 pt; with no space before or after, 648 / 20 = 32.4
  // lines, so 32 lines fit a page.
  return "<w:p><w:pPr>" + extra_ppr + "<w:spacing w:before=\"0\" w:after=\"0\" w:line=\"400\" w:lineRule=\"exact\"/></w:pPr>" + runs + "</w:p>";
}

std::string filler(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += exact_para("filler" + std::to_string(i));
  return out;
}

TEST_F(Convert, KeepWithNextAndWidowControlMoveLinesToTheNextPage) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> page1_has, page2_has;
  } cases[] = {
      {"heading kept with next", filler(31) + exact_para("Heading", "<w:keepNext/>") + exact_para("Text"), {"filler30"}, {"Heading", "Text"}},
      {"heading not kept", filler(31) + exact_para("Heading") + exact_para("Text"), {"filler30", "Heading"}, {"Text"}},
      {"orphan", filler(31) + exact_para("one|two|three"), {"filler30"}, {"one", "two", "three"}},
      {"orphan allowed", filler(31) + exact_para("one|two|three", "<w:widowControl w:val=\"0\"/>"), {"one"}, {"two", "three"}},
      {"widow", filler(30) + exact_para("one|two|three|four"), {"filler29", "one", "two"}, {"three", "four"}},
      {"lines kept together", filler(28) + exact_para("one|two|three|four|five", "<w:keepLines/>"), {"filler27"}, {"one", "five"}},
      {"lines not kept", filler(28) + exact_para("one|two|three|four|five"), {"filler27", "one", "three"}, {"four", "five"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(make_docx(c.body)).ok()) << c.name;
    std::string p1 = squeeze(pdf_text(dir.file("out.pdf"), 1, 1, true));
    std::string p2 = squeeze(pdf_text(dir.file("out.pdf"), 2, 2, true));
    std::string missing;
    EXPECT_TRUE(in_order(p1, c.page1_has, &missing)) << c.name << ": page 1 lacks " << missing;
    EXPECT_TRUE(in_order(p2, c.page2_has, &missing)) << c.name << ": page 2 lacks " << missing;
    // Each page-2 line must be missing from page 1, so a line appearing on both pages fails.
    for (const auto& s : c.page2_has) EXPECT_EQ(p1.find(s), std::string::npos) << c.name << ": " << s << " on page 1";
  }
}

}  // namespace

namespace {

TEST_F(Convert, HeaderRowsRepeatOnEveryPageOfATable) {
  // Only the first row has tblHeader; 80 more rows make the table run over at least one page.
  std::string rows = "<w:tr><w:trPr><w:tblHeader/></w:trPr><w:tc>" + para("Heading cell") + "</w:tc></w:tr>";
  for (int i = 0; i < 80; ++i) rows += "<w:tr><w:tc>" + para("item " + std::to_string(i)) + "</w:tc></w:tr>";
  std::string body = "<w:tbl><w:tblGrid><w:gridCol w:w=\"4000\"/></w:tblGrid>" + rows + "</w:tbl>" + para("end");
  ASSERT_TRUE(run(make_docx(body)).ok());
  std::string pdf = dir.file("out.pdf");
  auto pages = pdf_page_sizes(pdf).size();
  ASSERT_GE(pages, 2u);
  for (std::size_t p = 1; p <= pages; ++p) {
    std::string text = squeeze(pdf_text(pdf, static_cast<int>(p), static_cast<int>(p), true));
    // rfind at position 0 checks that the page's text starts with the heading cell.
    EXPECT_EQ(text.rfind("Headingcell", 0), 0u) << "page " << p << ": " << text.substr(0, 40);
    // Searching from offset 1 finds any second copy on the same page.
    EXPECT_EQ(text.find("Headingcell", 1), std::string::npos) << "page " << p;
  }
  std::string missing;
  EXPECT_TRUE(in_order(squeeze(pdf_text(pdf, 0, 0, true)), {"item0", "item40", "item79", "end"}, &missing)) << missing;
}

}  // namespace

namespace {

TEST_F(Convert, ColumnsFlowAndAContinuousSectionStartsBelowTheLowestColumn) {
  std::string left, right;
  for (int i = 0; i < 10; ++i) left += para("leftline" + std::to_string(i));
  // A sectPr inside a paragraph ends the section holding the content before it: the title is one
  // column, the lines and "rightline0" are in the two-column section, and "AfterColumns" is in the
  // last, continuous one.
  std::string body = para("OneColumnTitle") + "<w:p><w:pPr><w:sectPr><w:type w:val=\"continuous\"/></w:sectPr></w:pPr></w:p>" + left +
                     "<w:p><w:r><w:br w:type=\"column\"/><w:t>rightline0</w:t></w:r></w:p>" +
                     "<w:p><w:pPr><w:sectPr><w:type w:val=\"continuous\"/><w:cols w:num=\"2\" w:space=\"720\"/></w:sectPr></w:pPr></w:p>" +
                     para("AfterColumns") + "<w:sectPr><w:type w:val=\"continuous\"/></w:sectPr>";
  ASSERT_TRUE(run(make_docx(body)).ok());
  std::string pdf = dir.file("out.pdf");
  WordBox title = pdf_word_box(pdf, "OneColumnTitle");
  WordBox l0 = pdf_word_box(pdf, "leftline0");
  WordBox l9 = pdf_word_box(pdf, "leftline9");
  WordBox r0 = pdf_word_box(pdf, "rightline0");
  WordBox after = pdf_word_box(pdf, "AfterColumns");
  for (const auto& b : {title, l0, l9, r0, after}) ASSERT_EQ(b.page, 1);
  EXPECT_GT(l0.y, title.y);
  EXPECT_NEAR(r0.y, l0.y, 1.0) << "the right column starts level with the left one";
  // The right column begins more than 200 pt to the right of the left one.
  EXPECT_GT(r0.x, l0.x + 200);
  EXPECT_GT(after.y, l9.y) << "the next section must not overlap the longer column";
  EXPECT_NEAR(after.x, l0.x, 1.0);
}

}  // namespace

namespace {

TEST_F(Convert, ComplexScriptTextTakesTheComplexScriptFont) {
  std::string body =
      "<w:p><w:r><w:rPr><w:rFonts w:ascii=\"Courier New\" w:hAnsi=\"Courier New\" w:cs=\"Times New Roman\"/></w:rPr>"
      "<w:t xml:space=\"preserve\">latin \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D</w:t></w:r></w:p>";  // Hebrew "shalom"
  ASSERT_TRUE(run(make_docx(body)).ok());
  std::string fonts = pdf_fonts(dir.file("out.pdf"));
  // Both a monospaced and a serif font must be embedded, one for each part of the run.
  EXPECT_NE(fonts.find("LiberationMono"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("LiberationSerif"), std::string::npos) << fonts;
}

}  // namespace

namespace {

TEST_F(Convert, SingleSpacingMatchesWordLinePitch) {
  // Word sets Calibri 11 pt single-spaced lines 13.4 pt apart and Times New
  // Roman 12 pt ones 13.8 pt apart: ascent, descent and the line gap.
  struct Case {
    const char* font;
    // Sizes in half points: 22 is 11 pt and 24 is 12 pt.
    int half_points;
    double pitch;
  } cases[] = {{"Calibri", 22, 13.4}, {"Times New Roman", 24, 13.8}};
  for (const auto& c : cases) {
    auto p = [&](const char* word, const char* spacing) {
      return std::string("<w:p><w:pPr><w:spacing w:after=\"0\" ") + spacing + "/></w:pPr><w:r><w:rPr><w:rFonts w:ascii=\"" + c.font +
             "\" w:hAnsi=\"" + c.font + "\"/><w:sz w:val=\"" + std::to_string(c.half_points) + "\"/></w:rPr><w:t>" + word + "</w:t></w:r></w:p>";
    };
    // Only "second" has w:line="480" with auto, twice the single 240, so the gap before "third"
    // doubles while the gap before "second" stays single.
    ASSERT_TRUE(run(make_docx(p("first", "") + p("second", "w:line=\"480\" w:lineRule=\"auto\"") + p("third", ""))).ok());
    WordBox a = pdf_word_box(dir.file("out.pdf"), "first");
    WordBox b = pdf_word_box(dir.file("out.pdf"), "second");
    WordBox d = pdf_word_box(dir.file("out.pdf"), "third");
    EXPECT_NEAR(b.y - a.y, c.pitch, 0.4) << c.font;
    EXPECT_NEAR(d.y - b.y, 2 * c.pitch, 0.8) << c.font << " double spacing";
  }
}

}  // namespace

namespace {

TEST_F(Convert, TabLeadersFillTheGapUpToTheirStop) {
  auto line = [](const char* leader) {
    // A right-aligned stop at 9000 twentieths, 450 pt; a null leader leaves the attribute out,
    // while "none" writes it.
    std::string tab = std::string("<w:tab w:val=\"right\" w:pos=\"9000\"") + (leader ? std::string(" w:leader=\"") + leader + "\"" : "") + "/>";
    return "<w:p><w:pPr><w:tabs>" + tab + "</w:tabs></w:pPr><w:r><w:t>Chapter</w:t></w:r><w:r><w:tab/><w:t>12</w:t></w:r></w:p>";
  };
  struct Case {
    const char* leader;
    bool filled;
  } cases[] = {{"dot", true}, {"underscore", true}, {"hyphen", true}, {nullptr, false}, {"none", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(run(make_docx(line(c.leader))).ok());
    std::string pdf = dir.file("out.pdf");
    WordBox a = pdf_word_box(pdf, "Chapter");
    WordBox b = pdf_word_box(pdf, "12");
    ASSERT_EQ(a.page, 1);
    ASSERT_GT(b.x - a.x2, 200) << "the right tab stop puts the number far right";
    // Dark pixels in the gap between the words, from 4 pt past "Chapter" to 4 pt before the
    // number.
    int dark = pdf_dark_pixels(pdf, 1, a.x2 + 4, a.y, b.x - 4, a.y2 + 3);
    if (c.filled) EXPECT_GT(dark, 20) << (c.leader ? c.leader : "no leader");
    else EXPECT_EQ(dark, 0) << (c.leader ? c.leader : "no leader");
  }
}

TEST_F(Convert, LeaderDotsStandAloneWithNothingDrawnUpToThem) {
  // A tab to a bare stop at 2 in, the entry, then a dotted tab to its number:
  // the bare gap at the line's start stays blank, the dotted one is filled.
  const std::string tabs = "<w:tabs><w:tab w:val=\"left\" w:pos=\"2880\"/><w:tab w:val=\"right\" w:leader=\"dot\" w:pos=\"8640\"/></w:tabs>";
  ASSERT_TRUE(run(make_docx("<w:p><w:pPr>" + tabs + "</w:pPr><w:r><w:tab/><w:t>Entry</w:t><w:tab/><w:t>17</w:t></w:r></w:p>")).ok());
  const std::string pdf = dir.file("out.pdf");
  const WordBox entry = pdf_word_box(pdf, "Entry"), number = pdf_word_box(pdf, "17");
  ASSERT_EQ(entry.page, 1);
  // Past 140 pt, so the first tab did reach its 144 pt stop.
  ASSERT_GT(entry.x, 140);
  // From 73 pt, just inside the 72 pt margin, to 4 pt before the entry: the bare tab draws
  // nothing.
  EXPECT_EQ(pdf_dark_pixels(pdf, 1, 73, entry.y, entry.x - 4, entry.y2 + 3), 0) << "the bare gap";
  EXPECT_GT(pdf_dark_pixels(pdf, 1, entry.x2 + 4, entry.y, number.x - 4, entry.y2 + 3), 20) << "the dotted gap";
}

}  // namespace

namespace {

TEST_F(Convert, PageNumbersRestartAndTakeTheSectionsFormat) {
  std::string footer = std::string("<w:ftr ") + kNs + "><w:p><w:r><w:t xml:space=\"preserve\">folio </w:t></w:r>"
                       "<w:fldSimple w:instr=\"PAGE\"><w:r><w:t>0</w:t></w:r></w:fldSimple></w:p></w:ftr>";
  std::string rels = "<Relationship Id=\"rF\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer\" Target=\"footer1.xml\"/>";
  // The first section starts at 7 in decimal, giving 7 and 8; the last restarts at 1 in lower
  // Roman, giving i and ii.
  std::string body = "<w:p><w:r><w:t>A</w:t><w:br w:type=\"page\"/><w:t>B</w:t></w:r></w:p>"
                     "<w:p><w:pPr><w:sectPr><w:footerReference w:type=\"default\" r:id=\"rF\"/><w:pgNumType w:start=\"7\"/></w:sectPr></w:pPr></w:p>"
                     "<w:p><w:r><w:t>C</w:t><w:br w:type=\"page\"/><w:t>D</w:t></w:r></w:p>"
                     "<w:sectPr><w:pgNumType w:start=\"1\" w:fmt=\"lowerRoman\"/></w:sectPr>";
  ASSERT_TRUE(run(make_docx(body, {{"word/footer1.xml", footer}}, rels)).ok());
  std::string pdf = dir.file("out.pdf");
  const char* want[] = {"folio7", "folio8", "folioi", "folioii"};
  ASSERT_EQ(pdf_page_sizes(pdf).size(), 4u);
  for (int p = 1; p <= 4; ++p) {
    std::string text = squeeze(pdf_text(pdf, p, p, true));
    EXPECT_NE(text.find(want[p - 1]), std::string::npos) << "page " << p << ": " << text;
  }
}

}  // namespace

namespace {

TEST_F(Convert, AnOversizedHeaderIsCutToAThirdOfThePage) {
  std::string hdr = std::string("<w:hdr ") + kNs + ">";
  // Two thousand header lines would fill many pages on their own.
  for (int i = 0; i < 2000; ++i) hdr += para("headline" + std::to_string(i));
  hdr += "</w:hdr>";
  std::string rels = "<Relationship Id=\"rH\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/header\" Target=\"header1.xml\"/>";
  std::string body;
  for (int i = 0; i < 30; ++i) body += "<w:p><w:r><w:t>body" + std::to_string(i) + "</w:t><w:br w:type=\"page\"/></w:r></w:p>";
  body += "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rH\"/></w:sectPr>";
  ASSERT_TRUE(run(make_docx(body, {{"word/header1.xml", hdr}}, rels)).ok());
  std::string pdf = dir.file("out.pdf");
  // Thirty page breaks give 31 pages; a header pushing the body onto more pages would change the
  // count.
  EXPECT_EQ(pdf_page_sizes(pdf).size(), 31u);
  std::string p2 = squeeze(pdf_text(pdf, 2, 2, true));
  std::string missing;
  // Page 2 shows the header's first lines and then its own body line.
  EXPECT_TRUE(in_order(p2, {"headline0", "headline1", "body1"}, &missing)) << missing;
  // The header's last line is cut away.
  EXPECT_EQ(p2.find("headline1999"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(Convert, ColumnsBeforeAContinuousSectionEndLevel) {
  std::string lines;
  // Ten lines in the two-column section, to be shared between its two columns.
  for (int i = 0; i < 10; ++i) lines += para("line" + std::to_string(i));
  std::string body = para("Title") + "<w:p><w:pPr><w:sectPr><w:type w:val=\"continuous\"/></w:sectPr></w:pPr></w:p>" + lines +
                     "<w:p><w:pPr><w:sectPr><w:type w:val=\"continuous\"/><w:cols w:num=\"2\" w:space=\"720\"/></w:sectPr></w:pPr></w:p>" +
                     para("Closing") + "<w:sectPr><w:type w:val=\"continuous\"/></w:sectPr>";
  ASSERT_TRUE(run(make_docx(body)).ok());
  std::string pdf = dir.file("out.pdf");
  WordBox first = pdf_word_box(pdf, "line0");
  WordBox last = pdf_word_box(pdf, "line9");
  WordBox closing = pdf_word_box(pdf, "Closing");
  // Balancing the columns keeps everything, title to closing, on one page.
  ASSERT_EQ(pdf_page_sizes(pdf).size(), 1u);
  // Half the lines moved to the right column, which starts level with the left one.
  EXPECT_GT(last.x, first.x + 200);
  int right = 0;
  for (int i = 0; i < 10; ++i) {
    WordBox w = pdf_word_box(pdf, "line" + std::to_string(i));
    if (w.x > first.x + 200) {
      ++right;
      if (right == 1) {
        EXPECT_NEAR(w.y, first.y, 1.0) << "line" << i;
      }
    }
  }
  // Balanced columns put about half the ten lines on the right: four to six.
  EXPECT_GE(right, 4);
  EXPECT_LE(right, 6);
  double pitch = pdf_word_box(pdf, "line1").y - first.y;
  // A pitch above 5 pt shows the two lines were found on different lines.
  ASSERT_GT(pitch, 5);
  EXPECT_GT(closing.y, last.y);
  // One long column would put the next section ten lines down; level ones about six.
  EXPECT_LT(closing.y, first.y + 8 * pitch);
}

}  // namespace

namespace {

// Characters and numbers that once put the drawing context in an error state,
// which cut the PDF short while the conversion reported success.
TEST_F(Convert, HostileTextAndNumbersNeverCutThePdfShort) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"U+FDD0", para("bad \xEF\xB7\x90 here")},
      {"U+FFFF", para("bad \xEF\xBF\xBF here")},
      {"U+10FFFE", para("bad \xF4\x8F\xBF\xBE here")},
      {"bytes that are not UTF-8", para("bad \xFF\xFE here")},
      {"control character", para("bad &#1; here")},
      {"line spacing NaN", "<w:p><w:pPr><w:spacing w:line=\"nan\"/></w:pPr><w:r><w:t>bad here</w:t></w:r></w:p>"},
      {"picture extent NaN",
       "<w:p><w:r><w:t>bad</w:t></w:r><w:r><w:drawing><wp:inline><wp:extent cx=\"nan\" cy=\"-nan\"/><a:graphic><a:graphicData "
       "uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"/></a:graphic></wp:inline></w:drawing></w:r></w:p>"},
  };
  for (const auto& c : cases) {
    // The bad text sits between two ordinary paragraphs, so a PDF cut short would lose "last
    // line".
    auto st = run(make_docx(para("first line") + c.body + para("last line")));
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.error();
    std::string missing;
    // "bad" survives from every case, including the ones whose bad part is a number rather than
    // text.
    EXPECT_TRUE(in_order(squeeze(pdf_text(dir.file("out.pdf"))), {"firstline", "bad", "lastline"}, &missing))
        << c.what << ": lacks " << missing;
  }
}

TEST_F(Convert, ADrawingErrorFailsTheConversion) {
  // A model that bypasses the reader's cleaning: the renderer must notice the
  // context's error state and fail rather than hand over a truncated PDF.
  auto pkg = read_package_bytes(make_docx(para("first line") + para("placeholder") + para("last line")));
  ASSERT_TRUE(pkg.ok());
  auto doc = build_document(*pkg);
  ASSERT_TRUE(doc.ok());
  // Puts text into the model after build_document, so the reader never sees it.
  doc->body[1].para->inlines[0].text = "bad \xEF\xB7\x90 here";
  std::string pdf;
  auto st = render_pdf(*doc, [&pdf](std::string_view piece) {
    pdf.append(piece);
    return true;
  });
  ASSERT_FALSE(st.ok());
  // Failing, the render must report that it could not draw the PDF.
  EXPECT_NE(st.error().find("cannot draw the PDF"), std::string::npos) << st.error();
}

}  // namespace

namespace {

// Linearity itself is shown by the benchmark; this checks that such a word
// still comes out whole.
TEST_F(Convert, AWordOfTwoHundredThousandLettersComesOutWhole) {
  const std::size_t n = 200000;
  // One paragraph of 200000 letters with no break opportunity.
  auto st = run(make_docx(para("before") + para(std::string(n, 'x')) + para("after")));
  ASSERT_TRUE(st.ok()) << st.error();
  std::string text = pdf_text(dir.file("out.pdf"));
  // Every letter appears in the text, none dropped or doubled at the places the word was cut.
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), 'x')), n);
  std::string missing;
  EXPECT_TRUE(in_order(squeeze(text), {"before", "xxxxxxxx", "after"}, &missing)) << missing;
  // Lines are full: 93 letters of Times 10 pt to a 468 pt line, 56 lines to a
  // page make 39 pages; lines broken short would need many more.
  EXPECT_LE(pdf_page_sizes(dir.file("out.pdf")).size(), 40u);
}

}  // namespace

namespace {

TEST_F(Convert, ACharacterNoFontHasLeavesNoHexDigitsInTheText) {
  // U+F0001 (private use): no font has it; Pango would draw a box of its hex
  // digits, which a reader of the PDF would take for text. It shows as the
  // font's missing-glyph box (Arial's stand-in has one) and stays in the
  // text as itself.
  auto st = run(make_docx("<w:p><w:r><w:rPr><w:rFonts w:ascii=\"Arial\" w:hAnsi=\"Arial\"/></w:rPr>"
                          "<w:t xml:space=\"preserve\">left \xF3\xB0\x80\x81 right</w:t></w:r></w:p>"));
  ASSERT_TRUE(st.ok()) << st.error();
  std::string text = squeeze(pdf_text(dir.file("out.pdf")));
  // The character stays in the text between "left" and "right".
  EXPECT_NE(text.find("left\xF3\xB0\x80\x81right"), std::string::npos) << text;
  EXPECT_EQ(text.find("F0001"), std::string::npos) << text;
  // Neither the code point's hex digits nor their tail may appear as text.
  EXPECT_EQ(text.find("0001"), std::string::npos) << text;
  const WordBox left = pdf_word_box(dir.file("out.pdf"), "left"), right = pdf_word_box(dir.file("out.pdf"), "right");
  ASSERT_EQ(left.page, 1);
  // Dark pixels between the two words show that a box was drawn for the character.
  EXPECT_GT(pdf_dark_pixels(dir.file("out.pdf"), 1, left.x2 + 1, left.y, right.x - 1, left.y2), 0) << "the box";
}

}  // namespace
