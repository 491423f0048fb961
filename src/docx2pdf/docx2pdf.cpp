#include "docx2pdf/docx2pdf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "docx2pdf/layout.h"
#include "docx2pdf/model.h"
#include "docx2pdf/package.h"

namespace docx2pdf {

namespace {

// The PDF is written beside the target under a hidden temporary name and moved
// into place only when complete, so a failure never leaves a partial or empty PDF.
class TempFile {
 public:
  explicit TempFile(const std::string& target) {
    std::filesystem::path t(target);
    std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
    path_ = (dir / ("." + t.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(path_.data());
    if (fd < 0) {
      error_ = std::strerror(errno);
      path_.clear();
      return;
    }
    file_ = fdopen(fd, "wb");
    if (!file_) {
      error_ = std::strerror(errno);
      close(fd);
    }
  }
  ~TempFile() {
    if (file_) std::fclose(file_);
    if (!path_.empty()) std::remove(path_.c_str());
  }
  std::FILE* file() const { return file_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  common::Status commit(const std::string& target) {
    bool flushed = std::fflush(file_) == 0;
    bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) return common::err("cannot write the PDF at path " + target);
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
  std::FILE* file_ = nullptr;
  std::string error_;
};

}  // namespace

common::Status convert(const std::string& docx_path, const std::string& pdf_path) {
  auto pkg = read_package_file(docx_path);
  if (!pkg) return common::err(pkg.error());
  auto doc = build_document(*pkg);
  if (!doc) return common::err(doc.error());
  TempFile tmp(pdf_path);
  if (!tmp.file()) return common::err(tmp.error() + " at path " + pdf_path);
  common::Status st = render_pdf(*doc, tmp.file());
  if (!st) return st;
  return tmp.commit(pdf_path);
}

}  // namespace docx2pdf
