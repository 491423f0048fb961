// Lays the document model out with Pango and paints it page by page onto a
// Cairo PDF surface.
#pragma once

#include <cstdio>
#include <string>

#include "common/result.h"
#include "docx2pdf/model.h"

namespace docx2pdf {

inline constexpr int kMaxPages = 5000;

// Writes the whole PDF to `out` (an open, empty file). On error the file holds
// garbage and the caller discards it.
common::Status render_pdf(const Document& doc, std::FILE* out, int max_pages = kMaxPages);

}  // namespace docx2pdf
