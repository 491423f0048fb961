// Converts documents the way the shell does: one converter program, started
// with the first document and kept for the next, under the shell's limits, the
// DOCX through a pipe, the PDF written under a temporary name and moved into
// place. For measuring the whole
// path, process start included (one document per run), against other converters.
//
// Usage: docx2pdf_converter_driver OUTDIR A.docx [B.docx ...]
// The converter program is the one beside the driver when there is one.
// Writes OUTDIR/<stem>.pdf per input and prints "<input>\t<ok|fail>\t<seconds>\t<error>";
// exits non-zero when any input failed. Fonts from OSTRELIN_DOCX2PDF_FONT_DIR, else the
// build's font folder, as the shell always hands the converter the bundle's fonts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/files.h"
#include "delivery/commands.h"
#include "delivery/converter.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTDIR A.docx [B.docx ...]\n", argv[0]);
    return 2;
  }
  // The converter beside this driver, as the shell looks for it; else the one built with it.
  delivery::ConverterSettings settings;
  const fs::path beside = fs::absolute(argv[0]).parent_path() / "ostrelin-docx2pdf";
  settings.program = fs::exists(beside) ? beside : fs::path(DOCX2PDF_CONVERTER_PROGRAM);
  // Without a font folder the converter takes every font of the machine, which is
  // neither what the shell ships nor what it measures (a desktop's CJK faces alone
  // take several times the memory).
  const char* fonts = std::getenv(docx2pdf::kFontDirEnv);
  settings.font_dir = fonts ? fonts : DOCX2PDF_BENCH_FONTS;
  delivery::set_converter(settings);
  int failures = 0;
  for (int i = 2; i < argc; ++i) {
    const fs::path in = argv[i];
    const auto start = std::chrono::steady_clock::now();
    std::ifstream f(in, std::ios::binary);
    const std::string docx((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    common::Status st = common::ok_status();
    auto pdf = common::AtomicFile::create(fs::path(argv[1]) / (in.stem().string() + ".pdf"));
    if (!pdf) st = common::err(pdf.error());
    else if (st = delivery::convert_docx_bytes_to_pdf(docx, *pdf); st.ok()) st = pdf->commit();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string error = st.ok() ? "" : st.error();
    for (char& c : error)
      if (c == '\t' || c == '\n') c = ' ';
    std::printf("%s\t%s\t%.4f\t%s\n", in.c_str(), st.ok() ? "ok" : "fail", s, error.c_str());
    std::fflush(stdout);
    failures += !st.ok();
  }
  return failures ? 1 : 0;
}
