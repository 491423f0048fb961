// How the shell and its converter program speak: the DOCX on the program's
// standard input, the PDF on its standard output, the outcome in its exit
// status, and a refusal's text on its standard error.
#pragma once

#include <cstddef>

namespace converter {

// The program's file name; it stands beside the shell's binary.
inline constexpr const char* kProgramName = "ostrelin-docx2pdf";

// Exit statuses besides 0 (the whole PDF was written).
inline constexpr int kRefused = 1;      // the renderer refused the document; its text on standard error
inline constexpr int kOutOfMemory = 3;  // an allocation failed

// The most the program reads; the shell never sends more (its command cap is lower).
inline constexpr std::size_t kMaxInputBytes = 64u << 20;

}  // namespace converter
