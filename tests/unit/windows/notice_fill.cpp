// Prints the blocked-link notice script the shell would put into a page, so the
// script tests run exactly what the shell fills in:
//   notice_fill <refused url> <embed text> <link text>
// Exit status 3 when the URL gives no notice (no host).
#include <cstdio>
#include <string>

#include "windows/notice.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: notice_fill <url> <embed text> <link text>\n");
    return 2;
  }
  const auto script = windows::blocked_link_notice_script(argv[1], argv[2], argv[3]);
  if (!script) return 3;
  std::fwrite(script->data(), 1, script->size(), stdout);
  return 0;
}
