/*
 * Decodes, checks and re-encodes UTF-8 through one decoder, decode_one, which utf8_decode,
 * utf8_lossy, is_valid_utf8 and trim_white_space all step through. Each maximal invalid subpart
 * costs exactly one U+FFFD, and the scan resumes at the byte that broke the sequence. Character
 * properties come from ICU. escape_controls works on raw bytes to fit outside text into one log
 * line, and to_hex and split are small byte-level helpers.
 */
#include "common/text.h"

#include <unicode/uchar.h>

#include <cstdio>

namespace common {
namespace {

// Decodes one code point at `i`; returns U+FFFD and advances by the length of
// the maximal invalid subpart for a bad sequence, as the Unicode standard advises.
char32_t decode_one(std::string_view s, std::size_t& i, bool& valid) {
  // `i` must be below s.size(); every caller loops only while i < size.
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // lo and hi bound only the second byte; every later byte must lie in 80-BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // E0 starting at A0 excludes overlong three-byte forms; ED ending at 9F excludes the
    // surrogates U+D800-U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // F0 starting at 90 excludes overlong four-byte forms; F4 ending at 8F stops at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    valid = false;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      // A sequence cut short by the end moves `i` to the end, so the whole tail yields one U+FFFD.
      i = j;
      valid = false;
      return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      // `i` lands on the offending byte, which is decoded afresh on the next call. For example, E2
      // 82 41 gives one U+FFFD for two bytes, then 'A'.
      i = j;
      valid = false;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

}  // namespace

// No range check: the caller must pass a Unicode scalar value. Code points from 0x10000 take four
// bytes.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::vector<char32_t> utf8_decode(std::string_view text) {
  std::vector<char32_t> out;
  // UTF-8 never has more code points than bytes, so one reservation is enough.
  out.reserve(text.size());
  std::size_t i = 0;
  bool valid = true;
  while (i < text.size()) out.push_back(decode_one(text, i, valid));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  bool valid = true;
  while (i < bytes.size()) {
    const std::size_t start = i;
    const char32_t cp = decode_one(bytes, i, valid);
    // Valid sequences are copied byte for byte; each invalid one becomes EF BF BD.
    if (valid)
      out.append(bytes.substr(start, i - start));
    else
      utf8_append(out, cp);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  bool valid = true;
  while (i < bytes.size()) {
    decode_one(bytes, i, valid);
    // Stops at the first invalid sequence without scanning the rest.
    if (!valid) return false;
  }
  return true;
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t cp) {
  const auto cat = u_charType(static_cast<UChar32>(cp));
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

std::string trim_white_space(std::string_view text) {
  // Walk code points so that a multi-byte space (U+00A0, U+3000) is trimmed whole.
  std::size_t begin = 0, end = text.size();
  {
    std::size_t i = 0;
    bool valid = true;
    while (i < text.size()) {
      const std::size_t start = i;
      const char32_t cp = decode_one(text, i, valid);
      // An invalid sequence ends the leading trim and is kept in the result.
      if (!valid || !is_white_space(cp)) {
        begin = start;
        break;
      }
      // begin moves past each white space code point, so input that is all white space leaves
      // begin at the end and yields an empty string.
      begin = i;
    }
  }
  std::size_t last_end = begin;
  {
    std::size_t i = begin;
    bool valid = true;
    while (i < text.size()) {
      const char32_t cp = decode_one(text, i, valid);
      // last_end is the end of the last code point that is not white space; trailing white space
      // never moves it.
      if (!valid || !is_white_space(cp)) last_end = i;
    }
    end = last_end;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL: \n, \r and \t by name, every other one as \x with two lowercase hex
    // digits, so DEL gives \x7f.
    if (b < 0x20 || b == 0x7F) {
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          std::snprintf(buf, sizeof buf, "\\x%02x", b);
          out += buf;
      }
      continue;
    }
    // U+0080-U+009F are C2 80-C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", next(1));
      out += buf;
      i += 1;
      continue;
    }
    if (b == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    // Everything else is copied as it is, including invalid bytes and the rest of each multi-byte
    // character.
    out.push_back(static_cast<char>(b));
  }
  return out;
}

std::string to_hex(const unsigned char* data, std::size_t len) {
  // Two lowercase digits per byte, high nibble first: {0xAB, 0x01} gives "ab01".
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xF];
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const auto at = text.find(separator, from);
    // The last piece runs to the end of the text, so an empty text gives one empty view and a
    // trailing separator gives a final empty view.
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

}  // namespace common
