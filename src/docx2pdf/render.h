// Layout of the document model into the page tree, and the PDF made from it.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "docx2pdf/docx2pdf.h"
#include "docx2pdf/read/model.h"
#include "docx2pdf/layout/page.h"

namespace docx2pdf {

struct RenderOptions {
  std::string font_dir;  // empty: fontconfig's fonts only
  int max_pages = kMaxPages;
};

// Every page of the document, laid out. The pages point into `doc` (its
// pictures), which must outlive them.
common::Result<std::vector<Page>> layout_pages(const Document& doc, const RenderOptions& options = {});

// Hands the whole PDF to `sink`, laying out and painting one page at a time.
// On error the sink has had part of a PDF at most, and the caller discards it.
common::Status render_pdf(const Document& doc, const PdfSink& sink, const RenderOptions& options = {});

}  // namespace docx2pdf
