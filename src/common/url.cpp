/*
 * Parses URLs into Url records and writes them back out, following the URL Standard's states.
 * parse_url first strips and cleans the input with prepare, then a Parser feeds it byte by byte to
 * step. Each state either consumes the byte, moves p_ back so the next state sees the same byte
 * again, or restarts from the first byte. The end of the input arrives as -1. Hosts go through
 * parse_host: bracketed text becomes IPv6, non-special schemes keep opaque hosts, and others pass
 * ICU's UTS #46 conversion and then IPv4 parsing when the last label is numeric. href, pathname
 * and origin rebuild text from the parsed fields.
 */
#include "common/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdio>
#include <memory>

#include "common/text.h"

namespace common {
namespace {

// ---- character classes ----

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for input that passes is_hex; | 0x20 lowers 'A'-'F', so 'B' gives 'b' - 'a' + 10 =
// 11.
constexpr int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// ASCII only; bytes above 0x7F pass through unchanged.
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Characters that no host may contain, whether opaque or domain.
constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
constexpr bool is_forbidden_domain(unsigned char c) {
  // Domains also refuse every control, '%' and DEL; the check runs on the text after IDNA
  // conversion.
  return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes below 0x20 or above 0x7E belong to every set. The nesting comes from the recursive calls:
// SpecialQuery adds the apostrophe to Query, Path adds ?^`{} to Query, and Userinfo adds more to
// Path.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  // Reached only for a value outside the enum, which is then encoded.
  return true;
}

// Input is handled byte by byte: every byte of a multi-byte character lies above
// 0x7e and is in every set, so this equals encoding the character's UTF-8 form.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  // Hex digits are uppercase: a space in the Path set becomes "%20".
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

bool starts_with_drive_letter(std::string_view s) {
  // "C:/x" and "c|" qualify; "C:x" does not, because the third character must end the segment.
  return s.size() >= 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|') &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
// The normalized form allows only ':', while is_drive_letter also takes '|'.
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

// Lowercasing makes "%2E" match as well as "%2e".
bool is_single_dot(std::string_view s) { return s == "." || ascii_lowercase(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string l = ascii_lowercase(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// These are the ports Port drops when written explicitly. file and non-special schemes have none,
// so any port they carry is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- hosts ----

struct Host {
  // The serialized form: brackets for IPv6, dotted decimal for IPv4, ASCII for domains.
  std::string text;
  HostKind kind;
};

std::string serialize_ipv4(std::uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  return buf;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    // Jumps past a zero run, or one step past a non-zero piece.
    i = (j == i) ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // At index 0 no earlier piece wrote a colon, so "::" is needed; elsewhere the previous piece
      // already wrote one.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    // No colon after the eighth piece.
    if (i != 7) out += ':';
  }
  return out + "]";
}

// compress is the piece index at which "::" was read; pieces written after it are moved to the end
// once all are read.
Result<Host> parse_ipv6(std::string_view in) {
  const Error bad = err("invalid IPv6 address");
  std::array<std::uint16_t, 8> address{};
  int piece = 0, compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    // A leading colon must be part of "::".
    if (at(p + 1) != ':') return bad;
    p += 2;
    // After a leading "::" both piece and compress are 1.
    compress = ++piece;
  }
  while (at(p) != -1) {
    // A ninth piece is rejected.
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress != -1) return bad;
      ++p;
      // In "1::2", after address[0] = 1 sets piece to 1, this sets piece and compress to 2.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits per piece; a fifth is neither '.', ':' nor the end, so it fails
    // below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A dotted IPv4 tail: p rewinds to the start of the digits, which are read again as decimal.
    // The tail needs two pieces, so it may start no later than piece 6.
    if (at(p) == '.') {
      if (length == 0) return bad;
      p -= length;
      if (piece > 6) return bad;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return bad;
        }
        if (!is_digit(at(p))) return bad;
        while (is_digit(at(p))) {
          const int n = at(p) - '0';
          // A zero followed by more digits fails, so "01" is rejected.
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return bad;
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return bad;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", is rejected.
      if (at(p) == -1) return bad;
    } else if (at(p) != -1) {
      return bad;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Pieces after compress are swapped to the end, last first. For "1::2", piece is 3, compress 2
    // and swaps 1, so address[7] and address[2] swap, giving 1,0,0,0,0,0,0,2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  return Host{serialize_ipv6(address), HostKind::IPv6};
}

// One dot-separated part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal.
// Values past 2^32 are held at 2^32 + 1, which is out of range whatever the position.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part fails. "0x" alone is 0 once its prefix goes. "08" fails because 8 is not an
  // octal digit.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    if (radix == 10 && is_digit(c)) d = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    if (d < 0) return std::nullopt;
    // The clamp stops overflow; 2^32 + 1 exceeds every limit that parse_ipv4 checks.
    v = std::min<std::uint64_t>(v * radix + d, (1ull << 32) + 1);
  }
  return v;
}

bool ends_in_number(std::string_view domain) {
  auto parts = common::split(domain, '.');
  // split always returns at least one view, so back() is safe. One trailing dot is ignored:
  // "1.2.3.4." still ends in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // A decimal label counts even when it is too large. So "example.123" goes to parse_ipv4 and
  // fails instead of becoming a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<Host> parse_ipv4(std::string_view domain) {
  const Error bad = err("invalid IPv4 address");
  auto parts = common::split(domain, '.');
  // One trailing empty part is dropped, as ends_in_number does.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return bad;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return bad;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return bad;
  // The last number fills the bytes left: with n numbers it must be below 2^(8*(5-n)), for example
  // below 2^24 for two.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return bad;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return Host{serialize_ipv4(static_cast<std::uint32_t>(v)), HostKind::IPv4};
}

// UTS #46 ToASCII with the URL standard's options: non-transitional, bidi and
// joiner checks on; hyphen positions and DNS lengths not checked.
Result<std::string> domain_to_ascii(const std::string& domain) {
  const Error bad = err("invalid international domain name");
  // Plain ASCII without punycode labels only needs lower-casing.
  const std::string lower = ascii_lowercase(domain);
  // Any byte of 0x80 or above, or any "xn--" label, sends the name through ICU to be converted or
  // checked.
  const bool plain = [&] {
    for (char c : domain)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    for (auto label : common::split(lower, '.'))
      if (label.starts_with("xn--")) return false;
    return true;
  }();
  std::string out;
  if (plain) {
    out = lower;
  } else {
    UErrorCode status = U_ZERO_ERROR;
    // The static converter is opened on the first call and shared by later calls; uidna_close runs
    // at exit.
    static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status),
        uidna_close);
    if (U_FAILURE(status) || !idna) return bad;
    // The first buffer is four times the input plus 64. On overflow ICU reports the needed length
    // n, and the call is repeated once with that size.
    out.resize(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      status = U_ZERO_ERROR;
      const int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        continue;
      }
      constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      // Length, empty-label and hyphen errors are ignored; any other error rejects the name.
      if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return bad;
      out.resize(static_cast<std::size_t>(n));
      break;
    }
  }
  // These checks apply to both the plain and the ICU result.
  if (out.empty()) return err("empty host");
  for (char c : out)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return err("invalid domain character");
  return out;
}

Result<Host> parse_host(std::string_view in, bool opaque) {
  if (in.starts_with('[')) {
    // Text in brackets must be IPv6; only the part inside is parsed.
    if (!in.ends_with(']') || in.size() < 2) return err("invalid IPv6 address");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  // Used for non-special schemes: percent escapes stay as written, and only C0 controls and bytes
  // above 0x7E are encoded.
  if (opaque) {
    for (char c : in)
      if (is_forbidden_host(static_cast<unsigned char>(c))) return err("invalid host character");
    if (in.empty()) return Host{"", HostKind::Empty};
    return Host{encoded(in, EncodeSet::C0Control), HostKind::Opaque};
  }
  // Domains are percent-decoded before conversion, so "%41" and "A" give the same host "a".
  auto ascii = domain_to_ascii(utf8_lossy(percent_decode(in)));
  if (!ascii) return Error{ascii.error()};
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return Host{std::move(*ascii), HostKind::Domain};
}

// ---- the state machine ----

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

// Leading and trailing C0 controls and spaces go, and every tab and line break.
std::string prepare(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out += raw[i];
  // The lossy pass means the parser never meets invalid UTF-8.
  return utf8_lossy(out);
}

// Holds the state of one parse: step runs once per position of p_, and the fields below carry
// partial results from one byte to the next.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  // Each step sees at(p_), or -1 past the end. --p_ makes the new state see the same byte again,
  // and ++p_ skips one. restart_ sets p_ to -1, so the increment brings it back to 0.
  Result<Url> run() {
    for (p_ = 0;; ++p_) {
      const int c = at(p_);
      if (auto e = step(c)) return Error{*e};
      if (restart_) {
        restart_ = false;
        p_ = -1;
        continue;
      }
      // The loop ends only once the end marker was handled without being pushed back. A state that
      // pushes it back leaves p_ at size - 1, so it is delivered again.
      if (c == -1 && p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    return std::move(url_);
  }

 private:
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size())) ? static_cast<unsigned char>(in_[i]) : -1;
  }
  // remaining starts after the current byte, from_here at it.
  std::string_view remaining() const {
    const auto from = static_cast<std::size_t>(p_ + 1);
    return from < in_.size() ? std::string_view(in_).substr(from) : std::string_view();
  }
  std::string_view from_here() const {
    const auto from = static_cast<std::size_t>(p_);
    return from < in_.size() ? std::string_view(in_).substr(from) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme); }
  // A backslash counts as a slash only for special schemes.
  bool special_slash(int c) const { return c == '/' || (special() && c == '\\'); }
  bool ends_authority(int c) const { return c == -1 || c == '?' || c == '#' || special_slash(c); }

  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 && is_normalized_drive_letter(url_.path[0])) return;
    if (!url_.path.empty()) url_.path.pop_back();
  }
  void copy_base_authority() {
    // Relative and RelativeSlash are entered only with a base, so base_ is set here.
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.host_kind = base_->host_kind;
    url_.port = base_->port;
  }
  // "?" starts the query and "#" the fragment; true when `c` was one of them.
  bool open_query_or_fragment(int c) {
    if (c == '?') {
      // "?" alone gives a query that is present but empty, and href writes it back as "?".
      url_.query = "";
      state_ = State::Query;
      return true;
    }
    if (c == '#') {
      url_.fragment = "";
      state_ = State::Fragment;
      return true;
    }
    return false;
  }
  void set_host(Host h) {
    url_.host = std::move(h.text);
    url_.host_kind = h.kind;
  }

  // One code point (byte) of the input in the current state; an error text ends the parse.
  std::optional<std::string> step(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          // Scheme letters are lowered: "HTTP:" gives "http".
          buffer_ += to_lower(static_cast<char>(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --p_;
        }
        return std::nullopt;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state_ = State::PathOrAuthority;
            // For "x:/..." the first slash is consumed here, so PathOrAuthority decides on the
            // byte after it.
            ++p_;
          } else {
            // Any other non-special input, such as "mailto:a@b", gets a single opaque segment
            // filled byte by byte.
            url_.opaque_path = true;
            url_.path = {""};
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          // Reached when scheme characters are not followed by ':', as in "foo.html"; parsing
          // starts over at byte 0 in NoScheme.
          restart_ = true;
        }
        return std::nullopt;

      case State::NoScheme:
        // A base with an opaque path admits only fragment-only input such as "#top".
        if (!base_ || (base_->opaque_path && c != '#')) return "relative URL without a base";
        if (base_->opaque_path) {
          url_.scheme = base_->scheme;
          url_.opaque_path = true;
          url_.path = base_->path;
          url_.query = base_->query;
          url_.fragment = "";
          // The '#' is consumed here, and the fragment starts empty.
          state_ = State::Fragment;
        } else {
          state_ = base_->scheme == "file" ? State::File : State::Relative;
          --p_;
        }
        return std::nullopt;

      case State::SpecialRelativeOrAuthority:
        // "//host" after the scheme starts an authority; "http:foo" stays relative.
        if (c == '/' && remaining().starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          --p_;
        }
        return std::nullopt;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return std::nullopt;

      case State::Relative:
        url_.scheme = base_->scheme;
        if (special_slash(c)) {
          state_ = State::RelativeSlash;
        } else {
          copy_base_authority();
          url_.path = base_->path;
          url_.query = base_->query;
          if (!open_query_or_fragment(c) && c != -1) {
            url_.query.reset();
            shorten_path();
            state_ = State::Path;
            --p_;
          }
        }
        return std::nullopt;

      case State::RelativeSlash:
        // "//host", and for special schemes "\\host", start a new authority.
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          // "/x" keeps the base's authority; the path restarts empty, so the result is "/x".
          copy_base_authority();
          state_ = State::Path;
          --p_;
        }
        return std::nullopt;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        // Exactly "//" is skipped here. Otherwise the byte is seen again, and IgnoreSlashes skips
        // any run of '/' or '\', so "http:/x" also reaches Authority at x.
        if (c == '/' && remaining().starts_with('/'))
          ++p_;
        else
          --p_;
        return std::nullopt;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        return std::nullopt;

      case State::Authority:
        if (c == '@') {
          // Everything up to the last "@" is user information, never host.
          if (at_sign_seen_) buffer_ = "%40" + buffer_;
          at_sign_seen_ = true;
          for (char b : buffer_) {
            // The first ':' across all of the user information splits username from password;
            // later colons are encoded as "%3A".
            if (b == ':' && !password_seen_) {
              password_seen_ = true;
              continue;
            }
            append_encoded(password_seen_ ? url_.password : url_.username, static_cast<unsigned char>(b),
                           EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen_ && buffer_.empty()) return "empty host";
          // Rewinds to just before the first byte after the last '@', or to the authority's start
          // when there was none, so Host rescans only the host and port. For "u@h/" at '/', p_
          // moves back from '/' to '@', and the next step reads 'h'.
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::Host:
        // A colon inside brackets belongs to an IPv6 address, not to the port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return "empty host";
          // Non-special schemes get opaque hosts.
          auto h = parse_host(buffer_, !special());
          if (!h) return h.error();
          set_host(std::move(*h));
          buffer_.clear();
          state_ = State::Port;
        } else if (ends_authority(c)) {
          --p_;
          if (special() && buffer_.empty()) return "empty host";
          auto h = parse_host(buffer_, !special());
          if (!h) return h.error();
          set_host(std::move(*h));
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::Port:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (ends_authority(c)) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) port = std::min<std::uint32_t>(port * 10 + (d - '0'), 65536);
            if (port > 65535) return "invalid port number";
            if (default_port(url_.scheme) == port)
              url_.port.reset();
            else
              url_.port = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state_ = State::PathStart;
          --p_;
        } else {
          // Any other byte, as in "h:8a", fails the parse.
          return "invalid port number";
        }
        return std::nullopt;

      case State::File:
        url_.scheme = "file";
        // Every file URL has a host, empty unless a later state sets one.
        url_.host = "";
        url_.host_kind = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.host_kind = base_->host_kind;
          url_.path = base_->path;
          url_.query = base_->query;
          // At the end of input the base's path and query stay. A drive-letter start such as
          // "file:C:/x" clears the base's path instead of shortening it.
          if (!open_query_or_fragment(c) && c != -1) {
            url_.query.reset();
            if (!starts_with_drive_letter(from_here()))
              shorten_path();
            else
              url_.path.clear();
            state_ = State::Path;
            --p_;
          }
        } else {
          state_ = State::Path;
          --p_;
        }
        return std::nullopt;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            url_.host_kind = base_->host_kind;
            if (!starts_with_drive_letter(from_here()) && !base_->path.empty() &&
                is_normalized_drive_letter(base_->path[0]))
              url_.path.push_back(base_->path[0]);
          }
          state_ = State::Path;
          --p_;
        }
        return std::nullopt;

      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_drive_letter(buffer_)) {
            state_ = State::Path;  // the buffer is the path's first segment
          } else if (buffer_.empty()) {
            url_.host = "";
            url_.host_kind = HostKind::Empty;
            state_ = State::PathStart;
          } else {
            auto h = parse_host(buffer_, false);
            if (!h) return h.error();
            if (h->text == "localhost") h = Host{"", HostKind::Empty};
            set_host(std::move(*h));
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::PathStart:
        // Special schemes consume one leading slash here. For the others, '?' and '#' open a query
        // or fragment, and the end of input leaves the path empty.
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (!open_query_or_fragment(c) && c != -1) {
          state_ = State::Path;
          if (c != '/') --p_;
        }
        return std::nullopt;

      case State::Path:
        if (c == -1 || special_slash(c) || c == '?' || c == '#') {
          const bool slash = special_slash(c);
          // A segment ends at the end, at a slash, '?' or '#'. For "/a/b/../c", ".." followed by
          // '/' shortens the path to [a], then "c" gives [a, c].
          if (is_double_dot(buffer_)) {
            shorten_path();
            // A ".." or "." not followed by a slash leaves a trailing empty segment, so "/a/b/.."
            // gives "/a/".
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            // "C|" becomes "C:" only as the first segment of a file URL.
            if (url_.scheme == "file" && url_.path.empty() && is_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path.push_back(buffer_);
          }
          buffer_.clear();
          // Opens a query or fragment for '?' or '#'; does nothing at a slash or the end.
          open_query_or_fragment(c);
        } else {
          append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        return std::nullopt;

      case State::OpaquePath:
        if (!open_query_or_fragment(c) && c != -1) {
          // Opaque paths encode only C0 controls and bytes above 0x7E, so spaces stay.
          append_encoded(url_.path[0], static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        return std::nullopt;

      case State::Query:
        if (c == '#' || c == -1) {
          *url_.query += encoded(buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer_.clear();
          if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::Fragment:
        // The fragment is encoded byte by byte as it is read; the end marker adds nothing.
        if (c != -1) append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        return std::nullopt;
    }
    return std::nullopt;
  }

  // The input after prepare, so it is valid UTF-8.
  std::string in_;
  // Not owned; null means only absolute input parses.
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Scratch text shared by the states; each state clears it before handing over, except when
  // FileHost keeps a drive letter for Path.
  std::string buffer_;
  // Signed, so it can sit at -1 before the increment.
  std::ptrdiff_t p_ = 0;
  bool restart_ = false;
  // Set by the Authority and Host states and kept across their bytes.
  bool at_sign_seen_ = false, password_seen_ = false, inside_brackets_ = false;
};

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
  // An opaque path is returned as it is. Otherwise each segment gets a leading "/", so [a, ""]
  // gives "/a/" and an empty path gives "".
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // The password is written only when non-empty. An empty username with a password gives
      // ":pw@".
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";  // keeps "//" at the path's start from reading as an authority
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    const auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  // file URLs, non-special schemes and URLs without a host all give the text "null".
  if (!special() || scheme == "file" || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

const std::string& Url::host_or_empty() const {
  // Static, so the returned reference stays valid after the call.
  static const std::string kEmpty;
  return host ? *host : kEmpty;
}

Result<Url> parse_url(std::string_view input, const Url* base) { return Parser(prepare(input), base).run(); }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' not followed by two hex digits is copied as it is, so "%zz" stays. Decoded bytes may
    // be invalid UTF-8, which is why callers apply utf8_lossy.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto sequence : common::split(text, '&')) {
    // Empty sequences, from "&&" or a leading or trailing '&', are skipped.
    if (sequence.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives ("a", "b=c"), and a sequence without '=' gets an
    // empty value.
    const auto eq = sequence.find('=');
    std::string name(sequence.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1));
    // '+' becomes a space before decoding, so "%2B" still decodes to '+': "a=1+2" gives "1 2".
    for (auto* s : {&name, &value})
      for (char& c : *s)
        if (c == '+') c = ' ';
    pairs.emplace_back(utf8_lossy(percent_decode(name)), utf8_lossy(percent_decode(value)));
  }
  return pairs;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

}  // namespace common
