// Converts every valid document of the DOCX corpus and prints, per document,
// the wall time and the peak resident memory of the conversion; with
// soffice/libreoffice on PATH it converts the same files with it and prints
// the time ratio.
//
// Usage: docx2pdf_bench [corpus-folder] [repetitions]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "docx2pdf/docx2pdf.h"

namespace fs = std::filesystem;

namespace {

// One conversion as the parent sees it: ok only when the child exited with status 0, seconds of
// wall time around fork and wait, and peak_kib the child's maximum resident size from wait4, which
// Linux reports in KiB.
struct Outcome {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
};

// Runs `work` in a child process so that each document gets its own peak RSS.
template <class F>
Outcome in_child(F work) {
  // The clock starts before fork, so the time includes creating and reaping the child as well as
  // the conversion.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // _exit skips atexit handlers and stdio flushing, so output the child inherited in the parent's
  // buffers is not written a second time.
  if (pid == 0) _exit(work() ? 0 : 1);
  Outcome o;
  int status = 0;
  rusage ru{};
  // If fork or wait4 fails, ok stays false and peak_kib stays 0, but seconds is still filled in.
  if (pid > 0 && wait4(pid, &status, 0, &ru) == pid) {
    o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    o.peak_kib = ru.ru_maxrss;
  }
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return o;
}

// Returns the first of soffice and libreoffice that the shell finds on PATH, or an empty string,
// which main takes as "no comparison".
std::string office_binary() {
  for (const char* name : {"soffice", "libreoffice"}) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return name;
  }
  return {};
}

// The first manifest line is skipped as a header. A row counts when its last tab-separated field
// begins with "ok", and its first field is the file name, so "a.docx\tx\tok" yields a.docx.
std::vector<std::string> valid_documents(const fs::path& corpus) {
  std::vector<std::string> out;
  std::ifstream in(corpus / "MANIFEST.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string expected = line.substr(line.rfind('\t') + 1);
    if (expected.rfind("ok", 0) == 0) out.push_back(line.substr(0, tab));
  }
  // If the manifest is missing or has no ok rows, every .docx in the folder is used instead.
  if (out.empty()) {
    for (const auto& e : fs::directory_iterator(corpus)) {
      if (e.path().extension() == ".docx") out.push_back(e.path().filename().string());
    }
  }
  // Sorting keeps the row order, and so the warm-up document, the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path corpus = argc > 1 ? argv[1] : DOCX2PDF_BENCH_CORPUS;
  // A count below 1, or text that atoi reads as 0, becomes 1.
  int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  // This is set before the warm-up and the forks, so every conversion reads the same font folder.
  if (!std::getenv(docx2pdf::kFontDirEnv)) setenv(docx2pdf::kFontDirEnv, DOCX2PDF_BENCH_FONTS, 1);
  char tmpl[] = "/tmp/docx2pdf-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 2;
  }
  fs::path out_dir = tmpl;
  std::vector<std::string> docs = valid_documents(corpus);
  if (docs.empty()) {
    std::fprintf(stderr, "no documents in %s\n", corpus.c_str());
    return 2;
  }
  // Warm the font set-up once; children inherit it, as the shell's later conversions would.
  (void)docx2pdf::convert((corpus / docs.front()).string(), (out_dir / "warm.pdf").string());

  std::string office = office_binary();
  std::printf("%-40s %10s %10s %10s", "document", "ms", "peak MiB", "PDF KiB");
  if (!office.empty()) std::printf(" %12s %8s", (office + " ms").c_str(), "ratio");
  std::printf("\n");
  double total = 0, office_total = 0;
  long peak = 0;
  int failures = 0;
  for (const auto& name : docs) {
    std::string in = (corpus / name).string();
    std::string pdf = (out_dir / (name + ".pdf")).string();
    Outcome best;
    for (int r = 0; r < reps; ++r) {
      Outcome o = in_child([&] { return docx2pdf::convert(in, pdf).ok(); });
      // r == 0 seeds best, since the default seconds of 0 would beat every run. The fastest run is
      // kept whole, so its peak and ok come from that same run.
      if (r == 0 || o.seconds < best.seconds) best = o;
    }
    if (!best.ok) ++failures;
    total += best.seconds;
    peak = std::max(peak, best.peak_kib);
    std::error_code ec;
    // The error_code form does not throw; a missing PDF is printed as 0 KiB.
    auto size = fs::file_size(pdf, ec);
    std::printf("%-40s %10.1f %10.1f %10.1f", name.c_str(), best.seconds * 1000, best.peak_kib / 1024.0,
                ec ? 0.0 : size / 1024.0);
    if (!best.ok) std::printf("  FAILED");
    if (!office.empty()) {
      fs::path odir = out_dir / "office";
      fs::create_directories(odir);
      std::string cmd = office + " --headless --convert-to pdf --outdir '" + odir.string() + "' '" + in + "' >/dev/null 2>&1";
      auto start = std::chrono::steady_clock::now();
      int rc = std::system(cmd.c_str());
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      office_total += secs;
      // The ratio is office time over ours, so 3.00 means office took three times as long; it is 0
      // when our time is 0.
      std::printf(" %12.1f %8.2f%s", secs * 1000, best.seconds > 0 ? secs / best.seconds : 0.0, rc == 0 ? "" : " (office failed)");
    }
    std::printf("\n");
  }
  std::printf("\n%zu documents, %d failed, total %.1f ms, highest peak %.1f MiB\n", docs.size(), failures, total * 1000,
              peak / 1024.0);
  if (!office.empty() && total > 0) {
    std::printf("%s total %.1f ms, ratio %.2f (office time / ours)\n", office.c_str(), office_total * 1000, office_total / total);
  } else {
    std::printf("no soffice/libreoffice on PATH: no comparison\n");
  }
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing, so the exit status still
  // reflects the conversions.
  fs::remove_all(out_dir, ec);
  return failures == 0 ? 0 : 1;
}
