/*
 * Converts DOCX bytes to PDF in three stages: the package is read, a document model is built from
 * it, and the model is rendered to a sink in pieces; each stage's error is passed back unchanged.
 * A process-wide font folder, held under a mutex, is used whenever the options name none. The
 * in-memory and path-to-path entry points differ only in their sink: one appends to a string, the
 * other writes to an atomic file that is committed only after the whole conversion succeeds.
 */
#include "docx2pdf/docx2pdf.h"

#include <cstdlib>
#include <mutex>

#include "common/files.h"
#include "docx2pdf/fonts.h"
#include "docx2pdf/render.h"
#include "docx2pdf/read/model.h"
#include "docx2pdf/read/package.h"

namespace docx2pdf {

namespace {

std::mutex g_font_dir_mu;
std::string g_font_dir;  // guarded by g_font_dir_mu

}  // namespace

void set_font_dir(std::string dir) {
  std::lock_guard<std::mutex> lock(g_font_dir_mu);
  g_font_dir = std::move(dir);
}

std::string font_dir() {
  std::lock_guard<std::mutex> lock(g_font_dir_mu);
  return g_font_dir;
}

// Picks the folder the same way convert_bytes does, so the fonts warmed here are the ones a later
// conversion with these options asks for.
void prepare_fonts(const Options& options) { prepare_font_map(options.font_dir.empty() ? font_dir() : options.font_dir); }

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
        // This sink never refuses, so any failure comes from reading or rendering.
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
  // The environment variable wins over set_font_dir; when it is unset, font_dir stays empty and
  // convert_bytes falls back to font_dir().
  if (const char* env = std::getenv(kFontDirEnv)) options.font_dir = env;
  // Written beside the target and moved into place only when complete; a
  // failure leaves the target as it was.
  auto file = common::AtomicFile::create(pdf_path, {0666, {}});
  if (!file) return common::err(file.error() + " at path " + pdf_path);
  bool write_failed = false;
  common::Status st = convert_bytes(
      *bytes,
      [&file, &write_failed](std::string_view piece) {
        // Remembers that the sink refused, so a stopped write can be told apart from a conversion
        // error afterwards.
        write_failed = !file->write(piece);
        return !write_failed;
      },
      options);
  // A refused write is reported with the path instead of the error the renderer gives for a
  // stopped sink.
  if (!st) return write_failed ? common::err("cannot write the PDF at path " + pdf_path) : st;
  if (auto done = file->commit(); !done) return common::err(done.error() + " at path " + pdf_path);
  return common::ok_status();
}

}  // namespace docx2pdf
