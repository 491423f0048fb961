// The converter program: DOCX documents in on standard input, their PDFs out
// on standard output (converter/protocol.h). The shell keeps one running,
// under a time limit per document and a memory limit, so that a fault in the
// renderer or the drawing libraries below it costs one PDF, never the shell.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "converter/lockdown.h"
#include "converter/protocol.h"
#include "docx2pdf/docx2pdf.h"

namespace {

// A process that has served this many documents, or that holds this much
// memory after one, leaves and the shell starts a fresh one: whatever the
// renderer's caches keep stays bounded.
constexpr int kMaxDocuments = 32;
constexpr long kMaxResidentBytes = 48l << 20;

long resident_bytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

bool answer(char kind, std::string_view text) { return converter::write_frames(STDOUT_FILENO, kind, text); }

}  // namespace

int main() {
  // It ends with the shell: nobody else reads its answers.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  // A crash leaves no core file holding a pupil's document.
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  // The renderer has no network code; this makes sure nothing below it has either.
  (void)converter::forbid_network();

  try {
    docx2pdf::Options options;
    if (const char* dir = std::getenv(docx2pdf::kFontDirEnv)) options.font_dir = dir;
    // Loaded while the program waits for its first document.
    docx2pdf::prepare_fonts(options);
    for (int served = 1;; ++served) {
      std::string head, docx;
      if (!converter::read_exactly(STDIN_FILENO, head, 8)) return 0;  // no more documents
      const std::uint64_t size = converter::little_endian(head);
      if (size > converter::kMaxInputBytes) {
        (void)answer(converter::kRefused, "the document is too large");
        return 0;
      }
      if (!converter::read_exactly(STDIN_FILENO, docx, static_cast<std::size_t>(size))) return 0;
      bool listening = true;
      const common::Status st = docx2pdf::convert_bytes(
          docx, [&](std::string_view piece) { return listening = answer(converter::kPdf, piece); }, options);
      if (!listening) return 0;
      const bool leaving = served >= kMaxDocuments || resident_bytes() > kMaxResidentBytes;
      if (leaving && !answer(converter::kLeaving, "")) return 0;
      if (!(st ? answer(converter::kDone, "") : answer(converter::kRefused, st.error()))) return 0;
      if (leaving) return 0;
    }
  } catch (const std::bad_alloc&) {
    (void)answer(converter::kLeaving, "");
    (void)answer(converter::kRefused, "the converter ran out of memory");
    return 3;
  }
}
