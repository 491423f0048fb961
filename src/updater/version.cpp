/*
 * Parses version text into numbers and pre-release identifiers, and orders two versions by them.
 * parse_version trims the text, drops a leading "v" and everything from "+", and splits the rest
 * at the first "-". It accepts only dotted parts of plain decimal digits that fit 64 bits, and
 * pre-release parts that are non-empty runs of letters, digits and "-". compare_versions parses
 * both texts, then compares the numbers part by part, padding the shorter with 0, and then the
 * pre-releases.
 */
#include "updater/version.h"

#include "common/text.h"

namespace updater {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The test runs before multiplying: v * 10 + d fits only while v <= (UINT64_MAX - d) / 10, so
    // an oversized part is refused instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    // Empty pieces are kept: "1..2" gives "1", "", "2", and the empty piece then fails number, so
    // a doubled or trailing dot refuses the version.
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers;
// alphanumeric ones compare by their bytes.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Leading zeros aside, the longer number is the larger.
    const auto strip = [](const std::string& s) { return s.substr(std::min(s.find_first_not_of('0'), s.size())); };
    const std::string x = strip(a), y = strip(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    // At equal lengths the digit text orders like the numbers themselves ("12" before "21"), and
    // parts of any length compare without overflow.
    return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string t = common::trim_white_space(text);
  std::string_view s(t);
  // Only a lowercase "v" is dropped.
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (const auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  // The first "-" begins the pre-release, so "1.0-rc-1" keeps "rc-1" as one identifier, and a "-"
  // with nothing after it refuses the version.
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  for (const auto part : split(s, '.')) {
    const auto n = number(part);
    if (!n) return std::nullopt;
    v.numbers.push_back(*n);
  }
  if (!pre.empty()) {
    for (const auto part : split(pre, '.')) {
      if (!identifier(part)) return std::nullopt;
      v.pre.emplace_back(part);
    }
  }
  return v;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  const std::size_t n = std::max(va->numbers.size(), vb->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < va->numbers.size() ? va->numbers[i] : 0;
    const std::uint64_t y = i < vb->numbers.size() ? vb->numbers[i] : 0;
    // Because missing parts count as 0, "1.0" and "1.0.0" rank equal.
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release comes before the release of the same numbers.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  const std::size_t m = std::min(va->pre.size(), vb->pre.size());
  for (std::size_t i = 0; i < m; ++i)
    if (const int c = compare_identifier(va->pre[i], vb->pre[i]); c != 0) return c;
  // When all shared identifiers are equal, more identifiers ranks later: "rc.1" comes before
  // "rc.1.1".
  if (va->pre.size() != vb->pre.size()) return va->pre.size() < vb->pre.size() ? -1 : 1;
  return 0;
}

}  // namespace updater
