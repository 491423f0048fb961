// Unicode text helpers shared by the modules: lossy UTF-8 decoding, White_Space
// trimming and the character properties that names are sanitised by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Bytes read as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Code points of well-formed UTF-8 (invalid sequences become U+FFFD).
std::vector<char32_t> utf8_decode(std::string_view text);
void utf8_append(std::string& out, char32_t cp);

// Removes Unicode White_Space characters from both ends.
std::string trim_white_space(std::string_view text);
bool is_white_space(char32_t cp);
bool is_alphabetic(char32_t cp);
// General category Nd, Nl or No.
bool is_numeric(char32_t cp);

// Outside text made safe to put inside one log line: C0 controls and DEL as
// \n, \r, \t or \xHH, C1 controls and the line and paragraph separators
// (U+2028, U+2029) as \uHHHH. Everything else, invalid bytes too, stays as it is.
std::string escape_controls(std::string_view text);

// Every piece between separators, empty ones included: "a..b" gives "a", "", "b".
// The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

std::string to_hex(const unsigned char* data, std::size_t len);
inline std::string to_hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace common
