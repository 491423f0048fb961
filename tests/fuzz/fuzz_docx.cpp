// Fuzz target: any bytes as a whole DOCX package.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::convert(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
