#include "delivery/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "common/text.h"

namespace delivery::files {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string path_text(const fs::path& p) { return common::utf8_lossy(p.native()); }

common::Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::err(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return common::ok_status();
}

common::Status write_file(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::err(errno_text(errno));
  auto st = write_all(fd, bytes);
  if (::close(fd) != 0 && st.ok()) return common::err(errno_text(errno));
  return st;
}

common::Result<std::string> read_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::err(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return common::err(errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

common::Status ensure_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return common::err(ec.message());
  return common::ok_status();
}

bool exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void native_print(std::string_view line) { std::cout << "[native] " << line << std::endl; }

}  // namespace delivery::files
