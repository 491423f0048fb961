// Whole-file reads and the one way the shell replaces a file: a temporary in the
// same folder, forced to disk and renamed over the target.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

// The operating system's text for an errno value ("Permission denied").
std::string errno_text(int e);

// Reads the whole file into `out`; 0, or the errno of the first failure (ENOENT when absent).
int read_whole_file(const std::filesystem::path& path, std::string& out);
// Writes every byte to an open descriptor, retrying short writes and EINTR; 0 or an errno.
int write_all_fd(int fd, std::string_view bytes);

struct AtomicWriteOptions {
  // Permission bits of the new file, before the process's file-creation mask.
  mode_t mode = 0600;
  // The temporary's name in the target's folder. Empty: a fresh hidden name of
  // the helper's own form (is_atomic_temp_name). A named temporary left behind by
  // an earlier attempt is removed before the new one is created.
  std::string temp_name;
};

// One file being replaced. The temporary is created exclusively and never
// through a symbolic link; commit() forces it to disk, renames it over the
// target (a link planted at the target is replaced, never followed) and forces
// the folder entry. A crash at any point leaves the old file or the new one.
// Dropped without commit, the temporary is removed.
class AtomicFile {
 public:
  static Result<AtomicFile> create(const std::filesystem::path& target, const AtomicWriteOptions& options = {});
  // The same for the file `name` in an open folder (see Folder): the temporary, the
  // rename and the folder's flush all happen in that folder, wherever links point.
  static Result<AtomicFile> create_in(int folder_fd, const std::string& name, const AtomicWriteOptions& options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_; }
  // Relative to the folder for a file made by create_in.
  const std::filesystem::path& temp_path() const { return temp_; }
  Status write(std::string_view bytes);
  Status commit();

 private:
  AtomicFile(int dir, std::filesystem::path target, std::filesystem::path temp, int fd);
  static Result<AtomicFile> create_at(int dir, const std::filesystem::path& target, const std::filesystem::path& folder,
                                      const AtomicWriteOptions& options);
  void discard();

  int dir_ = -1;  // the folder the names are relative to: AT_FDCWD, or a descriptor of its own
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool done_ = false;
};

// create, write, commit.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const AtomicWriteOptions& options = {});

// A folder held open by its descriptor, so that what is read and written in it
// stays in it: neither the folder (its last component) nor a file in it is ever
// reached through a symbolic link.
class Folder {
 public:
  // ELOOP (or ENOTDIR) when the path is a link, ENOENT when it is missing.
  static Result<Folder> open(const std::filesystem::path& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&&) = delete;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  int fd() const { return fd_; }
  // Whether the folder holds an entry of that name (a link counts, unfollowed).
  bool has(const std::string& name) const;
  // Reads the regular file `name` whole into `out`; 0, or the errno: ELOOP for a
  // link, EISDIR for a folder, EINVAL for anything else that is not a plain file
  // (opening a pipe would wait for a writer).
  int read(const std::string& name, std::string& out) const;
  // Replaces the file `name` as write_file_atomically does.
  Status write_atomically(const std::string& name, std::string_view bytes, const AtomicWriteOptions& options = {}) const;

 private:
  explicit Folder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// True for the temporary names AtomicFile picks by itself: ".ostrelin-" and ten
// letters or digits, then ".tmp". The start-up sweep removes such leftovers.
bool is_atomic_temp_name(std::string_view name);

}  // namespace common
