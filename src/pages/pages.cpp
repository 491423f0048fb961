#include "pages/pages.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>

#include "common/text.h"
#include "common/url.h"
#include "config/deployment.h"
#include "platform/accelerator.h"

namespace pages {
namespace {

#include "pages_data.inc"

template <std::size_t N>
constexpr std::string_view embedded(const char (&bytes)[N]) {
  return std::string_view(bytes, N - 1);  // the last byte is the added terminator
}

constexpr std::string_view kProdPlaceholder = "__PROD_ORIGIN__";
constexpr std::string_view kStagingPlaceholder = "__STAGING_ORIGIN__";

constexpr std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// The origins are pasted into JavaScript string literals of the offline screen;
// a character that could end the literal or the script block is refused at build time.
constexpr bool literal_safe(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>') return false;
  }
  return true;
}

static_assert(literal_safe(config::kProdOrigin), "the production origin must be plain URL text");
static_assert(literal_safe(config::kStagingOrigin), "the staging origin must be plain URL text");
static_assert(count_of(embedded(kOfflineHtml), kProdPlaceholder) == 1,
              "the offline screen must name the production origin once");
static_assert(count_of(embedded(kOfflineHtml), kStagingPlaceholder) == 1,
              "the offline screen must name the staging origin once");

constexpr std::string_view kOfflineRaw = embedded(kOfflineHtml);

// What the build writes into the offline screen: the deployment's origins, and
// the quit key under the name this platform's keyboard gives it (the page's own
// texts say "Cmd+Q").
constexpr std::string_view kQuitKeyText = "Cmd+Q";
struct Fill {
  std::string_view from, to;
};
constexpr std::array<Fill, 3> kOfflineFills = {{{kProdPlaceholder, config::kProdOrigin},
                                                {kStagingPlaceholder, config::kStagingOrigin},
                                                {kQuitKeyText, platform::kQuitKeyLabel}}};

constexpr std::size_t filled_size() {
  std::size_t size = kOfflineRaw.size();
  for (const Fill& f : kOfflineFills) {
    const std::size_t n = count_of(kOfflineRaw, f.from);
    size = size - n * f.from.size() + n * f.to.size();
  }
  return size;
}
constexpr std::size_t kOfflineSize = filled_size();

// Filled while compiling, so serving the page reads only constant data.
constexpr std::array<char, kOfflineSize + 1> kOfflineFilled = [] {
  std::array<char, kOfflineSize + 1> out{};
  std::size_t o = 0;
  for (std::size_t i = 0; i < kOfflineRaw.size();) {
    const Fill* fill = nullptr;
    for (const Fill& f : kOfflineFills)
      if (kOfflineRaw.substr(i).starts_with(f.from)) fill = &f;
    if (!fill) {
      out[o++] = kOfflineRaw[i++];
      continue;
    }
    for (char c : fill->to) out[o++] = c;
    i += fill->from.size();
  }
  return out;
}();

// Escapes a value for a double-quoted string literal. With `json`, only JSON's
// escapes are used (no "\'"), so the literal is valid JSON as well as JavaScript.
void append_js_escaped(std::string& out, std::string_view value, bool json = false) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\'':
        if (json) break;
        out += "\\'";
        continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '<': out += "\\u003c"; continue;
      default: break;
    }
    if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
      continue;
    }
    // U+2028 and U+2029 end a line inside older JavaScript string literals.
    if (u == 0xe2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(value[i + 2]) == 0xa8 || static_cast<unsigned char>(value[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(value[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
}

std::string json_string_literal(std::string_view value) {
  std::string out = "\"";
  append_js_escaped(out, common::utf8_lossy(value), true);
  return out + "\"";
}

std::string replace_placeholder(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (auto pos = text.find(placeholder); pos != std::string_view::npos; pos = text.find(placeholder, from)) {
    out.append(text, from, pos - from);
    append_js_escaped(out, value);
    from = pos + placeholder.size();
  }
  out.append(text, from);
  return out;
}

}  // namespace

std::string_view text(Page page) {
  switch (page) {
    case Page::Klokke: return embedded(kKlokkeHtml);
    case Page::Oppdaterer: return embedded(kOppdatererHtml);
    case Page::Flytter: return embedded(kFlytterHtml);
    case Page::Offline: break;
  }
  return std::string_view(kOfflineFilled.data(), kOfflineSize);
}

Page body_for_request(std::string_view uri) {
  // A request target without a scheme ("/klokke") is read as a path, against
  // an authority-less base of the shell's own scheme.
  static const common::Url kBase = *common::parse_url(std::string(config::kUriScheme) + ":///");
  const auto parsed = common::parse_url(uri, &kBase);
  if (!parsed) return Page::Offline;
  const std::string path = parsed->pathname();
  std::string_view name = path;
  while (name.starts_with('/')) name.remove_prefix(1);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty()) name = parsed->host_or_empty();
  if (name == "klokke") return Page::Klokke;
  if (name == "flytter") return Page::Flytter;
  if (name == "oppdaterer") return Page::Oppdaterer;
  return Page::Offline;
}

std::string_view bridge_template() { return embedded(kBridgeJs); }

std::string_view cover_script() { return embedded(kCoverJs); }

std::string_view blocked_link_notice_template() { return embedded(kBlokkertLenkeJs); }

std::string fill_blocked_link_notice(std::string_view host, std::string_view embed_text, std::string_view link_text) {
  const std::string_view t = blocked_link_notice_template();
  const std::pair<std::string_view, std::string_view> places[] = {
      {"__OSTRELIN_HOST__", host}, {"__OSTRELIN_EMBED_TEXT__", embed_text}, {"__OSTRELIN_LINK_TEXT__", link_text}};
  // One pass over the template: an inserted value is never searched again, so a
  // text that spells a placeholder stays text.
  std::string out;
  std::size_t from = 0;
  while (from < t.size()) {
    std::size_t best = std::string_view::npos;
    const std::pair<std::string_view, std::string_view>* which = nullptr;
    for (const auto& p : places) {
      const auto at = t.find(p.first, from);
      if (at < best) {
        best = at;
        which = &p;
      }
    }
    if (!which) break;
    out.append(t, from, best - from);
    out += json_string_literal(which->second);
    from = best + which->first.size();
  }
  out.append(t.substr(std::min(from, t.size())));
  return out;
}

std::string fill_bridge(std::string_view env_label, std::string_view version, std::string_view sha,
                        std::string_view platform) {
  std::string out = replace_placeholder(bridge_template(), "__VEXO_ENV__", env_label);
  out = replace_placeholder(out, "__VEXO_VERSION__", version);
  out = replace_placeholder(out, "__VEXO_SHA__", sha);
  return replace_placeholder(out, "__VEXO_PLATFORM__", platform);
}

}  // namespace pages
