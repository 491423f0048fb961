// The converter program seen from the shell: it is kept running between
// conversions, gets each DOCX through a pipe and hands the PDF back, under a
// time limit per document and a memory limit. Whatever happens to the
// program, the shell gets a result, and the next conversion a fresh program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "docx2pdf/docx2pdf.h"

namespace delivery {

// Far above what the corpus's longest documents take (about 2 s on a loaded
// machine), and short enough that a hanging converter gives the page its
// answer soon.
inline constexpr std::chrono::milliseconds kConverterTimeLimit{20000};
// The converter's address space: fonts mapped from disk count too, so this is
// well above its peak resident memory (which stays under 64 MiB).
inline constexpr std::uint64_t kConverterMemoryLimit = 1024ull << 20;
// AddressSanitizer reserves terabytes of address space when a program starts:
// in a build with it the converter runs without the memory limit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLimitAddressSpace = false;
#else
inline constexpr bool kLimitAddressSpace = true;
#endif
// A PDF larger than this is no answer to any document the shell takes.
inline constexpr std::size_t kMaxPdfBytes = 256u << 20;

struct ConverterSettings {
  std::filesystem::path program;  // empty: there is no converter, and every conversion fails
  std::string font_dir;           // handed to the program as its font folder; empty: none
  std::chrono::milliseconds time_limit = kConverterTimeLimit;
  std::uint64_t memory_limit = kConverterMemoryLimit;
  bool operator==(const ConverterSettings&) const = default;
};

// The converter that conversions use; set by setup (and tests). Thread-safe.
// Setting it ends the converter kept running for the settings before.
void set_converter(ConverterSettings settings);
ConverterSettings converter();

// Runs the program on `docx` and hands the PDF to `sink` as it arrives. A
// crash, a hang past the time limit, an allocation past the memory limit or a
// refusal are errors; the sink may then have received part of a PDF. The
// program then serves the next call with equal settings; one that failed is
// replaced at once, so that its successor has its fonts loaded by then.
common::Status run_converter(const ConverterSettings& settings, std::string_view docx, const docx2pdf::PdfSink& sink);

}  // namespace delivery
