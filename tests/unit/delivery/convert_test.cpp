/*
 * Tests the two conversion entry points: one returns the PDF bytes for DOCX bytes, the other
 * streams the PDF into a caller's AtomicFile. RendererSwap installs a test renderer that records
 * the DOCX it got in g_seen and hands PDF pieces to the sink. The output must equal those pieces
 * joined, and no file may appear besides the caller's own temporary. A renderer error must come
 * back with its text and without any partial PDF. The last test uses the shell's own renderer on a
 * built DOCX.
 */
#include <gtest/gtest.h>

#include "delivery/commands.h"
#include "temp_home.h"

namespace {

using namespace delivery_test;

// What the stand-in renderers saw, for checks after the call.
struct Seen {
  std::string docx;
  bool called = false;
};
// This is a global because the renderers are plain functions with nowhere else to record; SetUp
// resets it for each test.
Seen g_seen;

common::Status two_piece_renderer(std::string_view docx, const docx2pdf::PdfSink& sink) {
  g_seen = {std::string(docx), true};
  // The sink reports failure by returning false, which this renderer turns into an error.
  if (!sink("%PDF-1.4\n") || !sink("fake")) return common::err("the sink refused");
  return common::ok_status();
}

// Writes part of a PDF, then gives up, as a renderer meeting a bad document late would.
common::Status half_then_refusing_renderer(std::string_view docx, const docx2pdf::PdfSink& sink) {
  g_seen = {std::string(docx), true};
  (void)sink("%PDF-1.7 half");
  return common::err("not a DOCX package");
}

class Convert : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    g_seen = {};
  }
};

TEST_F(Convert, CommandConvertsInMemoryWithoutAnyFile) {
  RendererSwap swap(two_piece_renderer);
  const delivery::Bytes docx{'P', 'K', 3, 4, 0, 255};
  auto r = delivery::convert_docx_to_pdf(docx);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::string(r->begin(), r->end()), "%PDF-1.4\nfake");
  // An explicit length of six is needed because the bytes contain a zero, and the 255 shows high
  // bytes pass unchanged.
  EXPECT_EQ(g_seen.docx, std::string("PK\x03\x04\x00\xff", 6));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"home", "tmp"}));  // TearDown checks tmp is empty
  EXPECT_TRUE(names_in(root / "home").empty());
}

TEST_F(Convert, FileConversionWritesStraightIntoTheCallersFile) {
  RendererSwap swap(two_piece_renderer);
  const fs::path out = root / "B.pdf";
  // The longer old content would show through at the end if the new PDF were written over it in
  // place.
  spit(out, "an older and much longer file that must not shine through");
  // The named temporary lets the test find the output in root before commit moves it onto B.pdf.
  auto file = common::AtomicFile::create(out, {0666, ".B.part.pdf"});
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE(delivery::convert_docx_bytes_to_pdf("abc", *file).ok());
  // Nothing but the caller's own temporary: the renderer keeps no file of its own.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{".B.part.pdf", "B.pdf", "home", "tmp"}));
  EXPECT_EQ(slurp(root / ".B.part.pdf"), "%PDF-1.4\nfake");
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(slurp(out), "%PDF-1.4\nfake");
  EXPECT_EQ(g_seen.docx, "abc");
}

TEST_F(Convert, RendererErrorIsPassedOnAndNoPartialPdfIsAnswered) {
  RendererSwap swap(half_then_refusing_renderer);
  auto r = delivery::convert_docx_to_pdf(delivery::Bytes{1, 2, 3});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "not a DOCX package");

  const fs::path out = root / "out.pdf";
  spit(out, "the earlier PDF");
  {
    auto file = common::AtomicFile::create(out);
    ASSERT_TRUE(file.ok()) << file.error();
    auto st = delivery::convert_docx_bytes_to_pdf("abc", *file);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "not a DOCX package");
    EXPECT_EQ(g_seen.docx, "abc");
  }
  // The dropped temporary takes the half PDF with it; the target is untouched.
  EXPECT_EQ(slurp(out), "the earlier PDF");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"home", "out.pdf", "tmp"}));
}

TEST_F(Convert, TheShellsRendererAnswersAPdfAndRefusesEmptyBytes) {
  auto docx = delivery::build_docx("Kari Nordmann", "Svar");
  ASSERT_TRUE(docx.ok()) << docx.error();
  auto pdf = delivery::convert_docx_to_pdf(delivery::Bytes(docx->begin(), docx->end()));
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  ASSERT_GE(pdf->size(), 4u);
  // Only the first four bytes are checked, against a fixed header, because the real renderer's
  // full output is not pinned.
  EXPECT_EQ((delivery::Bytes{pdf->begin(), pdf->begin() + 4}), (delivery::Bytes{37, 80, 68, 70}));

  // Empty input is refused by both entry points, and only a non-empty message is required.
  auto r = delivery::convert_docx_to_pdf({});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  auto file = common::AtomicFile::create(root / "out.pdf");
  ASSERT_TRUE(file.ok()) << file.error();
  auto st = delivery::convert_docx_bytes_to_pdf("", *file);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().empty());
}

}  // namespace
