// Whole-file reads and writes on POSIX descriptors, with the errno of a failure
// kept so that callers can tell "not found" from other errors.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

// The operating system's text for an errno value ("Permission denied").
std::string errno_text(int e);

// Reads the whole file into `out`; 0, or the errno of the first failure (ENOENT when absent).
int read_whole_file(const std::filesystem::path& path, std::string& out);
// Creates or truncates the file (mode 0666 before the umask) and writes every byte; 0 or an errno.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes);
// Writes every byte to an open descriptor, retrying short writes and EINTR; 0 or an errno.
int write_all_fd(int fd, std::string_view bytes);

}  // namespace common
