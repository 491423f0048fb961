// DOCX-to-PDF glue: hands the bytes to the renderer through private temporary
// files that are always removed again.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "delivery/commands.h"
#include "delivery/files.h"
#include "delivery/render.h"
#include "docx2pdf/docx2pdf.h"

namespace delivery {

namespace detail {
namespace {
// Read on the main thread for every conversion; written only by tests.
std::atomic<RenderFn> g_renderer{nullptr};
}  // namespace

RenderFn set_renderer(RenderFn fn) { return g_renderer.exchange(fn); }
}  // namespace detail

namespace {

namespace fs = std::filesystem;

common::Status render(const std::string& docx_path, const std::string& pdf_path) {
  if (auto fn = detail::g_renderer.load()) return fn(docx_path, pdf_path);
  return docx2pdf::convert(docx_path, pdf_path);
}

// A freshly created file ".tmp" + six random characters + suffix, closed and
// unlinked when the owner goes away.
class TempFile {
 public:
  static common::Result<std::unique_ptr<TempFile>> create(const platform::Paths& paths, std::string_view suffix) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    if (sodium_init() < 0) return common::err("random source unavailable");
    fs::path folder = paths.temp;
    if (folder.empty()) {
      std::error_code ec;
      folder = fs::temp_directory_path(ec);
      if (ec) return common::err(ec.message());
    }
    int last = 0;
    // A collision only means another file won that name: draw again.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = ".tmp";
      for (int i = 0; i < 6; ++i) name += kChars[randombytes_uniform(sizeof kChars - 1)];
      name += suffix;
      fs::path p = folder / name;
      const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return std::unique_ptr<TempFile>(new TempFile(std::move(p), fd));
      last = errno;
      if (last != EEXIST) break;
    }
    return common::err(files::errno_text(last) + " at path " + files::path_text(folder));
  }

  ~TempFile() {
    close_fd();
    ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  TempFile(fs::path p, int fd) : path_(std::move(p)), fd_(fd) {}
  fs::path path_;
  int fd_;
};

}  // namespace

common::Status convert_docx_bytes_to_pdf(const platform::Paths& paths, std::string_view docx,
                                         const std::filesystem::path& pdf_path) {
  auto tmp = TempFile::create(paths, ".docx");
  if (!tmp) return common::err(tmp.error());
  auto& in = **tmp;
  if (auto st = files::write_all(in.fd(), docx); !st)
    return common::err(st.error() + " at path " + files::path_text(in.path()));
  in.close_fd();
  return render(in.path().string(), pdf_path.string());
}

common::Result<Bytes> convert_docx_to_pdf(const platform::Paths& paths, const Bytes& docx) {
  auto tmp = TempFile::create(paths, ".pdf");
  if (!tmp) return common::err(tmp.error());
  auto& out = **tmp;
  // The renderer writes over this file (or replaces it); our descriptor is not needed.
  out.close_fd();
  const std::string_view view(reinterpret_cast<const char*>(docx.data()), docx.size());
  if (auto st = convert_docx_bytes_to_pdf(paths, view, out.path()); !st) return common::err(st.error());
  auto pdf = files::read_file(out.path());
  if (!pdf) return common::err(pdf.error());
  return Bytes(pdf->begin(), pdf->end());
}

}  // namespace delivery
