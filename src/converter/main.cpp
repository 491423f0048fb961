// The converter program: one DOCX in on standard input, its PDF out on
// standard output. The shell runs it per conversion under a time and memory
// limit, so that a fault in the renderer or the drawing libraries below it
// costs one PDF, never the shell.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "converter/protocol.h"
#include "docx2pdf/docx2pdf.h"

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The whole of standard input, or false past the cap or on a read error.
bool read_input(std::string& out) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > converter::kMaxInputBytes) return false;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

int refuse(const std::string& text) {
  (void)write_all(STDERR_FILENO, text + "\n");
  return converter::kRefused;
}

}  // namespace

int main() {
  // The renderer needs no network and has no network code; where the system
  // lets an unprivileged process, it also runs in a network namespace of its
  // own that holds nothing but an unconfigured loopback.
  (void)::unshare(CLONE_NEWUSER | CLONE_NEWNET);
  // It ends with the shell: nobody else reads its answer.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return converter::kRefused;
  // A crash leaves no core file holding the pupil's document.
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);

  try {
    std::string docx;
    if (!read_input(docx)) return refuse("the document could not be read or is too large");
    docx2pdf::Options options;
    if (const char* dir = std::getenv(docx2pdf::kFontDirEnv)) options.font_dir = dir;
    const common::Status st = docx2pdf::convert_bytes(
        docx, [](std::string_view piece) { return write_all(STDOUT_FILENO, piece); }, options);
    if (!st) return refuse(st.error());
    return 0;
  } catch (const std::bad_alloc&) {
    (void)write_all(STDERR_FILENO, "out of memory\n");
    return converter::kOutOfMemory;
  }
}
