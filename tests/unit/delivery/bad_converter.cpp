// A converter program that goes wrong on purpose, as OSTRELIN_BAD_CONVERTER
// says, after reading the whole document as the real one does:
//   crash  writes the start of a PDF, then aborts;
//   hang   answers a PDF only after OSTRELIN_BAD_CONVERTER_SECONDS (default 60);
//   hog    takes 1 GiB of memory a piece at a time, then answers a PDF;
//   flood  writes without end;
//   fonts  answers a PDF naming the font folder it was given.
// Without the shell's limits, hang and hog succeed. A value starting with "/"
// names a file that holds the mode.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

void write_all(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (n <= 0) std::exit(9);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  char buf[65536];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  const char* mode_env = std::getenv("OSTRELIN_BAD_CONVERTER");
  std::string mode = mode_env ? mode_env : "";
  if (!mode.empty() && mode[0] == '/') {
    // A file naming the mode, for tests that change it while one shell runs.
    std::ifstream in(mode);
    std::getline(in, mode);
  }
  const std::string pdf = "%PDF-1.7 from the bad converter\n%%EOF\n";
  if (mode == "crash") {
    write_all("%PDF-1.7 half");
    std::abort();
  }
  if (mode == "hang") {
    const char* s = std::getenv("OSTRELIN_BAD_CONVERTER_SECONDS");
    std::this_thread::sleep_for(std::chrono::seconds(s ? std::atoi(s) : 60));
  } else if (mode == "hog") {
    // Address space is what the shell limits; touching every page would only make this slow.
    std::vector<char*> kept;
    for (int i = 0; i < 64; ++i) {
      volatile char* p = new char[16u << 20];
      p[0] = 1;
      kept.push_back(const_cast<char*>(p));
    }
  } else if (mode == "fonts") {
    const char* dir = std::getenv("OSTRELIN_DOCX2PDF_FONT_DIR");
    write_all("%PDF-1.7 fonts=" + std::string(dir ? dir : "(none)") + "\n");
    return 0;
  } else if (mode == "flood") {
    const std::string block(1 << 20, 'x');
    for (;;) write_all(block);
  }
  write_all(pdf);
  return 0;
}
