#include "docx2pdf/docx2pdf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "docx2pdf/layout.h"
#include "docx2pdf/model.h"
#include "docx2pdf/package.h"

namespace docx2pdf {

namespace {

std::mutex g_font_dir_mu;
std::string g_font_dir;  // guarded by g_font_dir_mu

bool write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The path-to-path conversion writes beside the target under a hidden
// temporary name and moves it into place only when complete.
class TempFile {
 public:
  explicit TempFile(const std::string& target) {
    std::filesystem::path t(target);
    std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
    path_ = (dir / ("." + t.filename().string() + ".XXXXXX")).string();
    fd_ = mkstemp(path_.data());
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      path_.clear();
    }
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& error() const { return error_; }

  common::Status commit(const std::string& target) {
    bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!closed) return common::err("cannot write the PDF at path " + target);
    // mkstemp makes the file private; a PDF is an ordinary document.
    mode_t mask = umask(0);
    umask(mask);
    chmod(path_.c_str(), 0666 & ~mask);
    if (std::rename(path_.c_str(), target.c_str()) != 0) {
      return common::err(std::string(std::strerror(errno)) + " at path " + target);
    }
    path_.clear();
    return common::ok_status();
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string error_;
};

}  // namespace

void set_font_dir(std::string dir) {
  std::lock_guard<std::mutex> lock(g_font_dir_mu);
  g_font_dir = std::move(dir);
}

std::string font_dir() {
  std::lock_guard<std::mutex> lock(g_font_dir_mu);
  return g_font_dir;
}

common::Status convert_bytes(std::string_view docx, const PdfSink& sink, const Options& options) {
  auto pkg = read_package_bytes(docx);
  if (!pkg) return common::err(pkg.error());
  auto doc = build_document(*pkg);
  if (!doc) return common::err(doc.error());
  RenderOptions ro;
  ro.font_dir = options.font_dir.empty() ? font_dir() : options.font_dir;
  ro.max_pages = options.max_pages;
  return render_pdf(*doc, sink, ro);
}

common::Result<std::string> convert_to_memory(std::string_view docx, const Options& options) {
  std::string pdf;
  common::Status st = convert_bytes(
      docx,
      [&pdf](std::string_view piece) {
        pdf.append(piece);
        return true;
      },
      options);
  if (!st) return common::err(st.error());
  return pdf;
}

common::Status convert(const std::string& docx_path, const std::string& pdf_path) {
  auto bytes = read_input_file(docx_path);
  if (!bytes) return common::err(bytes.error());
  Options options;
  if (const char* env = std::getenv(kFontDirEnv)) options.font_dir = env;
  TempFile tmp(pdf_path);
  if (tmp.fd() < 0) return common::err(tmp.error() + " at path " + pdf_path);
  int fd = tmp.fd();
  bool write_failed = false;
  common::Status st = convert_bytes(
      *bytes,
      [fd, &write_failed](std::string_view piece) {
        write_failed = !write_fd(fd, piece);
        return !write_failed;
      },
      options);
  if (!st) return write_failed ? common::err("cannot write the PDF at path " + pdf_path) : st;
  return tmp.commit(pdf_path);
}

}  // namespace docx2pdf
