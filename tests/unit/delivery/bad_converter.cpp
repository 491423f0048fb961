// A converter program that goes wrong on purpose, as OSTRELIN_BAD_CONVERTER
// says, once it has read a whole request as the real one does
// (converter/protocol.h):
//   crash  writes the start of a PDF, then aborts;
//   hang   answers only after OSTRELIN_BAD_CONVERTER_SECONDS (default 60);
//   hog    takes 1 GiB of memory a piece at a time, then answers;
//   flood  writes PDF pieces without end;
//   fonts  answers a PDF naming the font folder it was given;
//   count  answers a PDF naming its process and how many it has served;
//   leave  answers, says it is leaving, and leaves.
// Without the shell's limits, hang and hog answer. A value starting with "/"
// names a file that holds the mode, read at each request.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "converter/protocol.h"

namespace {

std::string mode() {
  const char* env = std::getenv("OSTRELIN_BAD_CONVERTER");
  std::string m = env ? env : "";
  if (!m.empty() && m[0] == '/') {
    std::ifstream in(m);
    std::getline(in, m);
  }
  return m;
}

void answer(const std::string& pdf) {
  if (!converter::write_frames(STDOUT_FILENO, converter::kPdf, pdf) ||
      !converter::write_frames(STDOUT_FILENO, converter::kDone, ""))
    std::exit(9);
}

}  // namespace

int main() {
  for (int served = 1;; ++served) {
    std::string head, docx;
    if (!converter::read_exactly(STDIN_FILENO, head, 8)) return 0;
    if (!converter::read_exactly(STDIN_FILENO, docx, converter::little_endian(head))) return 0;
    const std::string m = mode();
    if (m == "crash") {
      (void)converter::write_frames(STDOUT_FILENO, converter::kPdf, "%PDF-1.7 half");
      std::abort();
    }
    if (m == "hang") {
      const char* s = std::getenv("OSTRELIN_BAD_CONVERTER_SECONDS");
      std::this_thread::sleep_for(std::chrono::seconds(s ? std::atoi(s) : 60));
    } else if (m == "hog") {
      // Address space is what the shell limits; touching every page would only make this slow.
      std::vector<char*> kept;
      for (int i = 0; i < 64; ++i) {
        volatile char* p = new char[16u << 20];
        p[0] = 1;
        kept.push_back(const_cast<char*>(p));
      }
    } else if (m == "flood") {
      const std::string block(1 << 20, 'x');
      for (;;)
        if (!converter::write_frames(STDOUT_FILENO, converter::kPdf, block)) return 9;
    } else if (m == "fonts") {
      const char* dir = std::getenv("OSTRELIN_DOCX2PDF_FONT_DIR");
      answer("%PDF-1.7 fonts=" + std::string(dir ? dir : "(none)") + "\n");
      continue;
    } else if (m == "leave") {
      (void)converter::write_frames(STDOUT_FILENO, converter::kPdf, "%PDF-1.7 last\n");
      (void)converter::write_frames(STDOUT_FILENO, converter::kLeaving, "");
      (void)converter::write_frames(STDOUT_FILENO, converter::kDone, "");
      // Still there for a moment, as a real one may be while it tidies up.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return 0;
    } else if (m == "count") {
      answer("%PDF-1.7 pid=" + std::to_string(::getpid()) + " served=" + std::to_string(served) + "\n");
      continue;
    }
    answer("%PDF-1.7 from the bad converter\n%%EOF\n");
  }
}
