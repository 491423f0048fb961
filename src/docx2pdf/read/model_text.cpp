// Pure helpers of the model: list number formats, text cleaning, number parsing.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text.h"
#include "docx2pdf/read/model.h"

namespace docx2pdf {

namespace {

// Builds the numeral greedily from the value table, subtractive pairs included: 1994 takes m, cm,
// xc and iv, giving "mcmxciv". Zero, negatives and 4000 upward print as decimal digits.
std::string to_roman(int n, bool upper) {
  if (n <= 0 || n >= 4000) return std::to_string(n);
  static const std::pair<int, const char*> table[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"},
                                                      {100, "c"},  {90, "xc"},  {50, "l"},  {40, "xl"},
                                                      {10, "x"},   {9, "ix"},   {5, "v"},   {4, "iv"},
                                                      {1, "i"}};
  std::string out;
  for (const auto& [v, s] : table) {
    while (n >= v) {
      out += s;
      n -= v;
    }
  }
  if (upper) {
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string to_letters(int n, bool upper) {
  if (n <= 0) return std::to_string(n);
  // Word repeats the letter: a..z, aa..zz, aaa..
  char c = static_cast<char>((upper ? 'A' : 'a') + (n - 1) % 26);
  // The letter cycles every 26 and its count grows by one each cycle: 27 gives "aa" and 53 gives
  // "aaa".
  return std::string(static_cast<std::size_t>((n - 1) / 26 + 1), c);
}

}  // namespace

std::string format_number(int n, const std::string& fmt) {
  if (fmt == "lowerLetter") return to_letters(n, false);
  if (fmt == "upperLetter") return to_letters(n, true);
  if (fmt == "lowerRoman") return to_roman(n, false);
  if (fmt == "upperRoman") return to_roman(n, true);
  // Pads to two digits: 7 gives "07" and 12 stays "12".
  if (fmt == "decimalZero") return (n < 10 ? "0" : "") + std::to_string(n);
  if (fmt == "none") return {};
  return std::to_string(n);
}

// A first pass looks for any byte that is non-ASCII, DEL or a control other than tab. With none,
// the text is returned as a copy and never decoded.
std::string clean_text(std::string_view raw) {
  bool plain = true;
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == 0x7F || (c < 0x20 && c != '\t')) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (char32_t cp : common::utf8_decode(raw)) {
    // Line feed and carriage return turn into spaces before the control test, so they come out as
    // spaces and not as U+FFFD.
    if (cp == U'\n' || cp == U'\r') cp = U' ';
    bool control = (cp < 0x20 && cp != U'\t') || (cp >= 0x7F && cp < 0xA0);
    // The masked test matches the last two code points of every plane: U+FFFE, U+FFFF, U+1FFFE and
    // so on up to U+10FFFF.
    bool nonchar = (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
    common::utf8_append(out, control || nonchar ? char32_t{0xFFFD} : cp);
  }
  return out;
}

namespace {

std::string_view skip_space(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

}  // namespace

double parse_number(std::string_view v, double fallback) {
  v = skip_space(v);
  if (v.empty() || v.size() > 64) return fallback;
  std::string s(v);
  char* end = nullptr;
  double n = std::strtod(s.c_str(), &end);
  // A partial parse gives the fallback, so "12pt" is refused because end stops at "p". Infinities
  // and NaN are refused too.
  if (end == s.c_str() || *end != '\0' || !std::isfinite(n)) return fallback;
  return n;
}

int parse_int(std::string_view v, int fallback, int lo, int hi) {
  v = skip_space(v);
  // from_chars takes no leading '+', so it is dropped here and "+5" parses as 5.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  long long n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ptr != v.data() + v.size()) return fallback;
  // On overflow, ptr still ends past the digits, so the whole-value check passes and the result
  // saturates. Twenty nines give hi, and the same with a minus gives lo.
  if (ec == std::errc::result_out_of_range) n = (!v.empty() && v.front() == '-') ? lo : hi;
  else if (ec != std::errc()) return fallback;
  return static_cast<int>(std::clamp<long long>(n, lo, hi));
}

unsigned long parse_hex(std::string_view v, unsigned long fallback) {
  v = skip_space(v);
  unsigned long n = 0;
  // Reads base 16 with no "0x" prefix, so "F0A7" gives 0xF0A7. Empty text, overflow or a trailing
  // non-hex character give the fallback.
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 16);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return fallback;
  return n;
}

}  // namespace docx2pdf
