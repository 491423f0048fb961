#include <gtest/gtest.h>

#include <regex>

#include "delivery/commands.h"
#include "temp_home.h"

namespace {

using namespace delivery_test;

// What the stand-in renderers saw, for checks after the call.
struct Seen {
  std::string docx_path, pdf_path, docx_bytes;
  bool pdf_existed = false;
};
Seen g_seen;

common::Status recording_renderer(const std::string& docx, const std::string& pdf) {
  g_seen = {docx, pdf, slurp(docx), fs::exists(pdf)};
  spit(pdf, "%PDF-1.4\nfake");
  return common::ok_status();
}

common::Status refusing_renderer(const std::string& docx, const std::string& pdf) {
  g_seen = {docx, pdf, slurp(docx), fs::exists(pdf)};
  return common::err("not a DOCX package");
}

class Convert : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    g_seen = {};
  }
};

TEST_F(Convert, CommandHandsBytesThroughPrivateTemporariesAndReturnsThePdf) {
  RendererSwap swap(recording_renderer);
  const delivery::Bytes docx{'P', 'K', 3, 4, 0, 255};
  auto r = delivery::convert_docx_to_pdf(paths, docx);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string pdf(r->begin(), r->end());
  EXPECT_EQ(pdf, "%PDF-1.4\nfake");
  EXPECT_EQ(g_seen.docx_bytes, std::string("PK\x03\x04\x00\xff", 6));
  const std::regex docx_name(R"(\.tmp[A-Za-z0-9]{6}\.docx)"), pdf_name(R"(\.tmp[A-Za-z0-9]{6}\.pdf)");
  EXPECT_EQ(fs::path(g_seen.docx_path).parent_path(), paths.temp);
  EXPECT_EQ(fs::path(g_seen.pdf_path).parent_path(), paths.temp);
  EXPECT_TRUE(std::regex_match(fs::path(g_seen.docx_path).filename().string(), docx_name)) << g_seen.docx_path;
  EXPECT_TRUE(std::regex_match(fs::path(g_seen.pdf_path).filename().string(), pdf_name)) << g_seen.pdf_path;
  EXPECT_TRUE(g_seen.pdf_existed) << "the output file is reserved before the renderer runs";
  // TearDown checks that both temporaries are gone.
}

TEST_F(Convert, RendererErrorIsPassedOnAndTemporariesRemoved) {
  RendererSwap swap(refusing_renderer);
  auto r = delivery::convert_docx_to_pdf(paths, delivery::Bytes{1, 2, 3});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "not a DOCX package");

  const fs::path out = root / "out.pdf";
  auto st = delivery::convert_docx_bytes_to_pdf(paths, "abc", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "not a DOCX package");
  EXPECT_EQ(g_seen.pdf_path, out.string());
  EXPECT_EQ(g_seen.docx_bytes, "abc");
}

TEST_F(Convert, EmptyBytesAreRefusedByTheShellsRenderer) {
  // Runs the real renderer: no renderer turns an empty package into a PDF.
  auto r = delivery::convert_docx_to_pdf(paths, {});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  auto st = delivery::convert_docx_bytes_to_pdf(paths, "", root / "out.pdf");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().empty());
}

TEST_F(Convert, MissingTempFolderIsAnErrorNotACrash) {
  RendererSwap swap(recording_renderer);
  const fs::path real_temp = paths.temp;
  paths.temp = root / "no-such-folder";
  auto r = delivery::convert_docx_to_pdf(paths, delivery::Bytes{1});
  auto st = delivery::convert_docx_bytes_to_pdf(paths, "x", root / "out.pdf");
  paths.temp = real_temp;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(g_seen.docx_path.empty()) << "the renderer must not run";
}

}  // namespace
