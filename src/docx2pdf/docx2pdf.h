// DOCX-to-PDF renderer: reads a WordprocessingML package and writes a PDF with
// Pango and Cairo. Reads nothing outside the package.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace docx2pdf {

// Environment variable that the path-to-path `convert` reads its font folder
// from (the command-line driver and outside checks set it).
inline constexpr const char* kFontDirEnv = "OSTRELIN_DOCX2PDF_FONT_DIR";

inline constexpr int kMaxPages = 5000;

struct Options {
  // Folder whose fonts come first; empty takes the process's font folder
  // (set_font_dir), and fontconfig's own fonts stand behind either.
  std::string font_dir;
  int max_pages = kMaxPages;
};

// Receives the PDF in consecutive pieces; answering false stops the conversion
// with an error.
using PdfSink = std::function<bool(std::string_view piece)>;

// The font folder for conversions whose options name none. Thread-safe.
void set_font_dir(std::string dir);
std::string font_dir();

// Loads the fonts a conversion with these options starts with, ahead of it:
// for a converter that waits for its document.
void prepare_fonts(const Options& options = {});

// Converts the DOCX bytes and hands the PDF to `sink`. Nothing touches the disk.
// On failure the sink may have received part of a PDF: the caller discards it.
common::Status convert_bytes(std::string_view docx, const PdfSink& sink, const Options& options = {});

// The whole PDF in memory.
common::Result<std::string> convert_to_memory(std::string_view docx, const Options& options = {});

// Reads the DOCX at `docx_path` and writes the whole PDF to `pdf_path`,
// creating or replacing it, under a temporary name until it is complete, so
// that a failure leaves neither a partial PDF nor the temporary. Fonts as
// kFontDirEnv says, else as set_font_dir.
common::Status convert(const std::string& docx_path, const std::string& pdf_path);

}  // namespace docx2pdf
