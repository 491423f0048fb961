// Fuzz target: any bytes as the main document part of an otherwise sound package.
#include "../unit/docx2pdf/helpers.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::convert(docx2pdf_test::make_docx("", {{"word/document.xml", std::string(reinterpret_cast<const char*>(data), size)}}));
  return 0;
}
