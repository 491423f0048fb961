// Small POSIX file helpers shared by the delivery commands: error texts from
// errno, whole-file reads, and the tagged lines printed to stdout. Files are
// written through common::AtomicFile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace delivery::files {

namespace fs = std::filesystem;

// The operating system's text for an errno value ("Permission denied").
std::string errno_text(int e);
// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const fs::path& p);

common::Result<std::string> read_file(const fs::path& p);
// Writes every byte to an open descriptor, retrying short writes and EINTR.
common::Status write_all(int fd, std::string_view bytes);
// create_directories with the default permissions; an existing folder is fine.
common::Status ensure_folder(const fs::path& p);
// True when stat() succeeds (the file's metadata can be read).
bool exists(const fs::path& p);

// Lines that go to standard output only, never into the debug log file.
void native_print(std::string_view line);

}  // namespace delivery::files
