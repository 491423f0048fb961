/*
 * Replaces files so that a reader sees either the old or the new content, and reads files whole,
 * often relative to an open folder descriptor that is never reached through a symbolic link.
 * AtomicFile::create and AtomicFile::create_in both lead to create_at, which opens an exclusive
 * temporary beside the target. The caller then calls write any number of times and commit once.
 * commit forces the bytes to disk, renames the temporary over the target and flushes the folder
 * entry. An AtomicFile dropped without a successful commit has its temporary unlinked by discard,
 * which the destructor runs before it closes the folder descriptor.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace common {

namespace fs = std::filesystem;

namespace {

// Together these fix the form that is_atomic_temp_name accepts: 10 prefix characters, 10 random
// ones and 4 suffix characters, 24 in all.
constexpr std::string_view kTempPrefix = ".ostrelin-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempRandom = 10;
constexpr char kTempChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// Must accept exactly the characters of kTempChars, or the sweep would miss or wrongly match
// leftovers.
bool is_temp_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string fresh_temp_name() {
  // The function-local static runs sodium_init once, on the first call, even when threads race;
  // its result is not checked.
  static const int ready = sodium_init();
  (void)ready;
  std::string name(kTempPrefix);
  // sizeof counts the terminating null, so subtracting one makes each draw uniform over exactly
  // the 36 characters.
  for (std::size_t i = 0; i < kTempRandom; ++i) name += kTempChars[randombytes_uniform(sizeof kTempChars - 1)];
  name += kTempSuffix;
  return name;
}

// macOS caches writes in the drive too; F_FULLFSYNC asks the drive to flush them.
int sync_fd(int fd) {
#ifdef F_FULLFSYNC
  // When the full flush fails or does not exist, a plain fsync is still tried.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

// Some file systems refuse fsync on a folder; the rename has happened by then,
// so that is not reported as a failure.
void sync_folder(const fs::path& folder) {
  // An empty folder means a bare name relative to the working folder, so "." is opened;
  // O_DIRECTORY makes a non-folder fail.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)sync_fd(fd);
  ::close(fd);
}

}  // namespace

// generic_category maps an errno value to the text strerror would give.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Appends to `out` without clearing it. On a failure after some reads, `out` keeps what was read
// before the error.
int read_whole_file(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

int write_all_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write continues from where it stopped, so the loop ends only when every byte is out
    // or an error other than EINTR occurs.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

bool is_atomic_temp_name(std::string_view name) {
  // The length check comes first, so the substr below covers exactly the ten random characters.
  if (name.size() != kTempPrefix.size() + kTempRandom + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  for (char c : name.substr(kTempPrefix.size(), kTempRandom))
    if (!is_temp_char(c)) return false;
  return true;
}

AtomicFile::AtomicFile(int dir, fs::path target, fs::path temp, int fd)
    : dir_(dir), target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dir_(other.dir_), target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_),
      done_(other.done_) {
  // AT_FDCWD is negative, so the moved-from destructor closes no descriptor; done_ set true keeps
  // its discard from unlinking the temporary it handed over.
  other.dir_ = AT_FDCWD;
  other.fd_ = -1;
  other.done_ = true;
}

AtomicFile::~AtomicFile() {
  // discard must run before dir_ is closed, because unlinkat resolves temp_ relative to dir_.
  discard();
  if (dir_ >= 0) ::close(dir_);
}

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Can be called any number of times: once commit or an earlier discard has set done_, nothing is
  // unlinked again.
  if (!done_) ::unlinkat(dir_, temp_.c_str(), 0);
  done_ = true;
}

Result<AtomicFile> AtomicFile::create(const fs::path& target, const AtomicWriteOptions& options) {
  // For a bare name the parent path is empty, so the temporary lands in the working folder beside
  // it.
  return create_at(AT_FDCWD, target, target.parent_path(), options);
}

Result<AtomicFile> AtomicFile::create_in(int folder_fd, const std::string& name, const AtomicWriteOptions& options) {
  // The duplicate gives the AtomicFile a folder descriptor of its own that stays valid after the
  // Folder closes.
  const int dir = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return err(errno_text(errno));
  auto file = create_at(dir, name, {}, options);
  // create_at never owns `dir` when it fails, so the duplicate is closed here.
  if (!file) ::close(dir);
  return file;
}

// `dir` passes to the file made; the caller keeps it when none is made.
Result<AtomicFile> AtomicFile::create_at(int dir, const fs::path& target, const fs::path& folder,
                                         const AtomicWriteOptions& options) {
  // O_EXCL with O_NOFOLLOW fails whenever anything, a link included, already holds the name, so no
  // existing file is ever written through.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (!options.temp_name.empty()) {
    const fs::path temp = folder / options.temp_name;
    // unlink removes a planted link itself, never what it points to.
    ::unlinkat(dir, temp.c_str(), 0);
    // The unlinkat result is ignored (ENOENT when nothing was left). A file that reappears in
    // between makes this exclusive open fail.
    const int fd = ::openat(dir, temp.c_str(), kFlags, options.mode);
    if (fd < 0) return err(errno_text(errno));
    return AtomicFile(dir, target, temp, fd);
  }
  int e = 0;
  // A taken name only means another writer drew it: draw again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path temp = folder / fresh_temp_name();
    const int fd = ::openat(dir, temp.c_str(), kFlags, options.mode);
    if (fd >= 0) return AtomicFile(dir, target, temp, fd);
    e = errno;
    if (e != EEXIST) break;
  }
  return err(errno_text(e));
}

Status AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) return err(errno_text(EBADF));
  // A failed write removes the temporary and sets fd_ to -1, so every later write or commit
  // returns EBADF.
  if (const int e = write_all_fd(fd_, bytes); e != 0) {
    discard();
    return err(errno_text(e));
  }
  return ok_status();
}

Status AtomicFile::commit() {
  if (fd_ < 0) return err(errno_text(EBADF));
  // From here on, every failure closes the descriptor and unlinks the temporary before its error
  // is returned.
  auto fail = [this](int e) {
    discard();
    return Status(err(errno_text(e)));
  };
  // The flush comes before the rename, so the target's name never points at data that has not
  // reached the disk.
  if (sync_fd(fd_) != 0) return fail(errno);
  // A writer that was handed the temporary's name may have put its own file
  // there (written beside it and renamed over it): force the file the name holds now.
  struct stat ours {}, now {};
  if (::fstat(fd_, &ours) != 0 || ::fstatat(dir_, temp_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
  if (ours.st_ino != now.st_ino || ours.st_dev != now.st_dev) {
    // Only a regular file that replaced ours is accepted; anything else fails with EINVAL.
    if (!S_ISREG(now.st_mode)) return fail(EINVAL);
    const int other = ::openat(dir_, temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (other < 0) return fail(errno);
    const int synced = sync_fd(other);
    // errno is read before close can change it.
    const int e = errno;
    ::close(other);
    if (synced != 0) return fail(e);
  }
  // fd_ is cleared before the check, so fail's discard does not close it twice. A close error
  // fails the commit instead of being lost.
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return fail(errno);
  // If the rename fails, done_ is still false, so fail unlinks the temporary and the old target
  // stays.
  if (::renameat(dir_, temp_.c_str(), dir_, target_.c_str()) != 0) return fail(errno);
  done_ = true;
  // With its own folder descriptor that folder is flushed directly; with AT_FDCWD the parent is
  // reopened. Either flush may fail without failing the commit.
  if (dir_ >= 0)
    (void)sync_fd(dir_);
  else
    sync_folder(target_.parent_path());
  return ok_status();
}

// The first failing step's error is returned. On an early return the AtomicFile's destructor
// removes the temporary.
Status write_file_atomically(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  auto file = AtomicFile::create(target, options);
  if (!file) return err(file.error());
  if (auto st = file->write(bytes); !st) return st;
  return file->commit();
}

Result<Folder> Folder::open(const fs::path& path) {
  // O_NOFOLLOW refuses a link as the last component; links in earlier components are still
  // followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(errno_text(errno));
  return Folder(fd);
}

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

bool Folder::has(const std::string& name) const {
  struct stat st {};
  // Because of AT_SYMLINK_NOFOLLOW a dangling link still counts. Any fstatat failure, permission
  // denied included, reads as absent.
  return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int Folder::read(const std::string& name, std::string& out) const {
  // O_NONBLOCK lets opening a FIFO return at once instead of waiting for a writer. O_NOFOLLOW
  // makes a link fail with ELOOP.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  // A folder opens read-only without error, so it is rejected here. The read loop runs only while
  // e stays 0.
  int e = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
  char buf[65536];
  while (e == 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    // n == 0 is the end of the file; n < 0 has already stored its errno in e.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return e;
}

Status Folder::write_atomically(const std::string& name, std::string_view bytes,
                                const AtomicWriteOptions& options) const {
  // create_in duplicates fd_, so this Folder stays usable and unchanged after the write.
  auto file = AtomicFile::create_in(fd_, name, options);
  if (!file) return err(file.error());
  if (auto st = file->write(bytes); !st) return st;
  return file->commit();
}

}  // namespace common
