#include "docx2pdf/docx2pdf.h"

namespace docx2pdf {

// Placeholder until the renderer lands: conversions fail cleanly.
common::Status convert(const std::string&, const std::string&) {
  return common::err("the DOCX-to-PDF renderer is not available in this build");
}

}  // namespace docx2pdf
