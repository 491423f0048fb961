// How the shell and its converter program speak. The shell writes requests to
// the program's standard input, each a document: its length (8 bytes, little
// endian) and its bytes. For each the program writes frames to its standard
// output: a kind (one byte), a length (4 bytes, little endian) and that many
// bytes. Pieces of the PDF come as kPdf frames, then one kDone (the PDF is
// whole) or one kRefused (its text says why; the pieces before it are no PDF).
// The program serves requests until its input ends, or leaves after an answer
// when it has served enough: it then says so with a kLeaving frame before the
// answer, and the shell starts another for the next document.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace converter {

// The program's file name; it stands beside the shell's binary.
inline constexpr const char* kProgramName = "ostrelin-docx2pdf";

inline constexpr char kPdf = 'P';
inline constexpr char kDone = 'D';
inline constexpr char kRefused = 'R';
inline constexpr char kLeaving = 'L';

// The largest document a request may carry (the shell's command cap is lower).
inline constexpr std::uint64_t kMaxInputBytes = 64u << 20;
inline constexpr std::uint32_t kMaxFrameBytes = 1u << 20;

// The frame head, as written.
inline std::string frame_head(char kind, std::uint32_t length) {
  std::string h(1, kind);
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return h;
}

inline std::string request_head(std::uint64_t length) {
  std::string h;
  for (int i = 0; i < 8; ++i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return h;
}

inline std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// Blocking helpers for the program's side of the pipes.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Exactly `n` bytes, or false at the end of the input or on an error.
inline bool read_exactly(int fd, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, out.data() + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Writes `bytes` as frames of `kind`, none longer than kMaxFrameBytes.
inline bool write_frames(int fd, char kind, std::string_view bytes) {
  do {
    const std::string_view piece = bytes.substr(0, kMaxFrameBytes);
    if (!write_all(fd, frame_head(kind, static_cast<std::uint32_t>(piece.size()))) || !write_all(fd, piece)) return false;
    bytes.remove_prefix(piece.size());
  } while (!bytes.empty());
  return true;
}

}  // namespace converter
