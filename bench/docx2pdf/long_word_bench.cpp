// Shows that one unbroken word costs layout time linear in its length, and no
// more than ordinary text of the same size: the pupil's answer document (as
// delivery builds it) holding a single word of N letters, converted in memory
// for growing N; then a 2 MB word beside 2 MB of ordinary words, converted in
// turns in one run, with the ratio of their best times.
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

namespace {

// Seconds of one conversion, or a negative number when it failed.
double convert_once(const std::string& docx, std::size_t* pdf_size) {
  auto t0 = std::chrono::steady_clock::now();
  auto pdf = docx2pdf::convert_to_memory(docx);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!pdf) {
    std::fprintf(stderr, "conversion failed: %s\n", pdf.error().c_str());
    return -1;
  }
  if (pdf_size) *pdf_size = pdf->size();
  return s;
}

// Ordinary prose of `n` bytes: words of two to eleven letters between spaces.
std::string ordinary_words(std::size_t n) {
  static const char* const words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing",
                                      "elit", "sed", "do", "eiusmod", "tempor", "incididunt", "ut", "labore"};
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    if (!out.empty()) out += ' ';
    out += words[i % std::size(words)];
  }
  out.resize(n);
  return out;
}

}  // namespace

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
      double s = convert_once(*docx, &pdf_size);
      if (s < 0) return 1;
      if (r == 0 || s < best) best = s;
    }
    if (base == 0) base = best;
    std::printf("%12zu %10.3f %10.1f %12.1f %14.2f\n", n, best, pdf_size / 1024.0,
                static_cast<double>(n) / lengths.front(), best / base);
  }

  // The same size as one word and as ordinary words, in turns, so that both
  // see the same machine load.
  constexpr std::size_t kSize = 2'000'000;
  auto word = delivery::build_docx("bench", std::string(kSize, 'x'));
  auto prose = delivery::build_docx("bench", ordinary_words(kSize));
  if (!word || !prose) {
    std::fprintf(stderr, "cannot build the documents\n");
    return 2;
  }
  double best_word = 0, best_prose = 0;
  std::size_t word_pdf = 0, prose_pdf = 0;
  for (int r = 0; r < reps; ++r) {
    double w = convert_once(*word, &word_pdf), p = convert_once(*prose, &prose_pdf);
    if (w < 0 || p < 0) return 1;
    if (r == 0 || w < best_word) best_word = w;
    if (r == 0 || p < best_prose) best_prose = p;
  }
  std::printf("\n2 MB of text, best of %d in turns:\n", reps);
  std::printf("%18s %10s %10s\n", "", "best s", "PDF KiB");
  std::printf("%18s %10.3f %10.1f\n", "one word", best_word, word_pdf / 1024.0);
  std::printf("%18s %10.3f %10.1f\n", "ordinary words", best_prose, prose_pdf / 1024.0);
  std::printf("one word / ordinary words: %.2fx\n", best_word / best_prose);
  return 0;
}
