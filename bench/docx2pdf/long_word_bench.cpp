// Shows that one unbroken word costs layout time linear in its length: the
// pupil's answer document (as delivery builds it) holding a single word of N
// letters, converted in memory for growing N. Prints the time per N and the
// ratio of each time to the smallest one's, beside the ratio of the lengths.
//
// Usage: docx2pdf_long_word_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "delivery/commands.h"
#include "docx2pdf/docx2pdf.h"

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const char* fonts = std::getenv(docx2pdf::kFontDirEnv);
  docx2pdf::set_font_dir(fonts ? fonts : DOCX2PDF_BENCH_FONTS);
  const std::vector<std::size_t> lengths = {50'000, 100'000, 200'000, 400'000, 1'000'000};
  // Warm the font set-up so the first length does not carry it.
  if (auto warm = delivery::build_docx("bench", "warm up"); warm) (void)docx2pdf::convert_to_memory(*warm);

  std::printf("%12s %10s %10s %12s %14s\n", "letters", "best s", "PDF KiB", "len ratio", "time ratio");
  double base = 0;
  for (std::size_t n : lengths) {
    auto docx = delivery::build_docx("bench", std::string(n, 'x'));
    if (!docx) {
      std::fprintf(stderr, "cannot build the document: %s\n", docx.error().c_str());
      return 2;
    }
    double best = 0;
    std::size_t pdf_size = 0;
    for (int r = 0; r < reps; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      auto pdf = docx2pdf::convert_to_memory(*docx);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!pdf) {
        std::fprintf(stderr, "%zu letters: %s\n", n, pdf.error().c_str());
        return 1;
      }
      pdf_size = pdf->size();
      if (r == 0 || s < best) best = s;
    }
    if (base == 0) base = best;
    std::printf("%12zu %10.3f %10.1f %12.1f %14.2f\n", n, best, pdf_size / 1024.0,
                static_cast<double>(n) / lengths.front(), best / base);
  }
  return 0;
}
