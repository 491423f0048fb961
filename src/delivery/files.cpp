/*
 * Thin wrappers that turn the errno-returning helpers in common into Status and Result values
 * carrying the system's error text, plus a stat-based existence test and a tagged printer for
 * stdout.
 */
#include "delivery/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "common/files.h"
#include "common/text.h"

namespace delivery::files {

std::string errno_text(int e) { return common::errno_text(e); }

std::string path_text(const fs::path& p) { return common::utf8_lossy(p.native()); }

common::Status write_all(int fd, std::string_view bytes) {
  if (const int e = common::write_all_fd(fd, bytes); e != 0) return common::err(errno_text(e));
  return common::ok_status();
}

common::Result<std::string> read_file(const fs::path& p) {
  std::string out;
  if (const int e = common::read_whole_file(p, out); e != 0) return common::err(errno_text(e));
  return out;
}

common::Status ensure_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return common::err(ec.message());
  return common::ok_status();
}

bool exists(const fs::path& p) {
  // stat follows symbolic links, so a link whose target is missing reports false.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// std::endl flushes every line, so each one reaches stdout at once.
void native_print(std::string_view line) { std::cout << "[native] " << line << std::endl; }

}  // namespace delivery::files
