// URL parsing and serialising by the WHATWG URL rules, the one parser every host
// and origin decision of the shell stands on (navigation filters, deep links, pages).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace common {

enum class HostKind {
  Domain,  // ASCII after IDNA, lower-case
  IPv4,    // dotted decimal
  IPv6,    // "[...]" in its shortest form
  Opaque,  // host of a non-special scheme: case kept, percent-escapes kept
  Empty,   // "file:///x", "ostrelin:///x"
};

struct Url {
  std::string scheme;  // lower-case, without ":"
  std::string username, password;
  std::optional<std::string> host;  // serialised; none for "about:blank", "mailto:x"
  HostKind host_kind = HostKind::Empty;
  std::optional<std::uint16_t> port;  // none also when it was the scheme's default
  bool opaque_path = false;
  // Path segments (each shown after a "/"), or with an opaque path its one text.
  std::vector<std::string> path;
  std::optional<std::string> query;     // without "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without "#"; "" for a bare "#"

  // http, https, ws, wss, ftp and file.
  bool special() const;
  // The path as serialised: "/a/b", "" for none, the opaque text as it is.
  std::string pathname() const;
  // The whole URL as serialised.
  std::string href() const;
  // "scheme://host[:port]" for http(s), ws(s) and ftp (and a blob: of them);
  // "null" for every other URL, whose origin is opaque.
  std::string origin() const;
  // The serialised host, "" when there is none.
  const std::string& host_or_empty() const;
};

bool is_special_scheme(std::string_view scheme);

// Parses `input`, relative to `base` when given. An error names what failed,
// in plain words ("relative URL without a base", "invalid international domain name").
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The name-value pairs of application/x-www-form-urlencoded text, in order:
// "+" read as a space, percent-escapes decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view text);

// Bytes of `text` with every valid "%XX" escape decoded.
std::string percent_decode(std::string_view text);

std::string ascii_lowercase(std::string_view text);

}  // namespace common
