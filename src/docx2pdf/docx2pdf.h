// DOCX-to-PDF renderer: reads a WordprocessingML package and writes a PDF with
// Pango and Cairo. Reads nothing outside the package.
#pragma once

#include <string>

#include "common/result.h"

namespace docx2pdf {

// Environment variable naming the folder the renderer takes its fonts from.
inline constexpr const char* kFontDirEnv = "OSTRELIN_DOCX2PDF_FONT_DIR";

// Reads the DOCX at `docx_path` and writes the whole PDF to `pdf_path`,
// creating or replacing it. Any failure is an error text; never an empty PDF.
common::Status convert(const std::string& docx_path, const std::string& pdf_path);

}  // namespace docx2pdf
