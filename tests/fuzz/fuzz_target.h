// What the renderer's fuzz targets share: the entry point libFuzzer calls,
// and a conversion into nowhere with the tests' fonts and a small page bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docx2pdf/docx2pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

inline void convert(std::string_view docx) {
  docx2pdf::Options options;
  options.font_dir = OSTRELIN_TEST_FONT_DIR;
  options.max_pages = 20;  // enough for every feature; hostile page counts are a test of their own
  (void)docx2pdf::convert_bytes(docx, [](std::string_view) { return true; }, options);
}

}  // namespace fuzz
