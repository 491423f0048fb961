// DOCX-to-PDF glue: the converter program gets the bytes through a pipe and
// its PDF goes into the caller's file or into memory; no temporary file of its own.
#include <atomic>

#include "delivery/commands.h"
#include "delivery/converter.h"
#include "delivery/files.h"
#include "delivery/render.h"

namespace delivery {

namespace detail {
namespace {
// Read on the main thread for every conversion; written only by tests.
std::atomic<RenderFn> g_renderer{nullptr};
}  // namespace

RenderFn set_renderer(RenderFn fn) { return g_renderer.exchange(fn); }
}  // namespace detail

namespace {

common::Status render(std::string_view docx, const docx2pdf::PdfSink& sink) {
  if (auto fn = detail::g_renderer.load()) return fn(docx, sink);
  return run_converter(converter(), docx, sink);
}

}  // namespace

common::Status convert_docx_bytes_to_pdf(std::string_view docx, common::AtomicFile& pdf) {
  common::Status write_error = common::ok_status();
  common::Status st = render(docx, [&pdf, &write_error](std::string_view piece) {
    write_error = pdf.write(piece);
    return write_error.ok();
  });
  if (!write_error) return common::err(write_error.error() + " at path " + files::path_text(pdf.temp_path()));
  return st;
}

common::Result<Bytes> convert_docx_to_pdf(const Bytes& docx) {
  const std::string_view view(reinterpret_cast<const char*>(docx.data()), docx.size());
  Bytes pdf;
  common::Status st = render(view, [&pdf](std::string_view piece) {
    pdf.insert(pdf.end(), piece.begin(), piece.end());
    return true;
  });
  if (!st) return common::err(st.error());
  return pdf;
}

}  // namespace delivery
