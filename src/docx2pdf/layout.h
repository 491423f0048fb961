// Lays the document model out with Pango and paints it page by page onto a
// Cairo PDF surface.
#pragma once

#include <string>

#include "common/result.h"
#include "docx2pdf/docx2pdf.h"
#include "docx2pdf/model.h"

namespace docx2pdf {

struct RenderOptions {
  std::string font_dir;  // empty: fontconfig's fonts only
  int max_pages = kMaxPages;
};

// Hands the whole PDF to `sink`. On error the sink has had part of a PDF at
// most, and the caller discards it.
common::Status render_pdf(const Document& doc, const PdfSink& sink, const RenderOptions& options = {});

}  // namespace docx2pdf
