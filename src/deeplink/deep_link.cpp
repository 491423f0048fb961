/*
 * Checks deep links of the configured scheme with host "elev" and an empty or "/" path, and turns
 * each into a "base/elev" address. A valid code is carried as kode. A slowboot value is carried
 * only when the base equals the staging origin and its grammar holds; otherwise it is dropped with
 * a reason that gets logged. handle_deep_link_event unpacks a JSON array of URLs and hands each to
 * handle_deep_link, which reads lock state and does logging and navigation through the Context
 * callbacks.
 */
#include "deeplink/deep_link.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace deep_link {
namespace {

constexpr std::string_view kCodeSymbols = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::size_t kSlowbootMaxBytes = 120;
constexpr const char* kNotStaging = "not forwarded: this build's host is not staging";
constexpr const char* kBadGrammar =
    "dropped: not name[:dur][:once](,…) (name a-z with hyphens; dur digits, Ns or never), at most 120 characters";

std::string_view strip_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Groups of a-z joined by single hyphens.
bool valid_name(std::string_view name) {
  // An empty group means a leading, trailing or doubled hyphen, so "a--b" fails.
  for (auto group : common::split(name, '-'))
    if (group.empty() || !all_of(group, is_lower)) return false;
  return true;
}

// "never", 1 to 6 digits, or 1 to 3 digits and "s".
bool valid_duration(std::string_view d) {
  if (d == "never") return true;
  if (!d.empty() && d.size() <= 6 && all_of(d, is_digit)) return true;
  // The suffixed form allows only up to three digits: "90s" passes, but "1234s" is five bytes and
  // fails.
  return d.size() >= 2 && d.size() <= 4 && d.back() == 's' && all_of(d.substr(0, d.size() - 1), is_digit);
}

// name, name:once, name:dur or name:dur:once; "once" second is always the marker.
bool valid_item(std::string_view item) {
  const auto parts = common::split(item, ':');
  if (parts.size() > 3) return false;
  for (auto p : parts)
    if (p.empty()) return false;
  if (!valid_name(parts[0])) return false;
  if (parts.size() == 2) return parts[1] == "once" || valid_duration(parts[1]);
  // With three parts the middle must be a duration and the last must be "once": "x:30s:once"
  // passes, while "x:once:once" fails.
  if (parts.size() == 3) return parts[1] != "once" && valid_duration(parts[1]) && parts[2] == "once";
  return true;
}

bool valid_slowboot(std::string_view value) {
  // The 120-byte cap applies to the whole decoded value before it is split into items.
  if (value.empty() || value.size() > kSlowbootMaxBytes) return false;
  for (auto item : common::split(value, ','))
    if (!valid_item(item)) return false;
  return true;
}

// The link as an accepted lumeravik://elev link, or none.
std::optional<common::Url> accepted_link(std::string_view url) {
  auto parsed = common::parse_url(url);
  if (!parsed) return std::nullopt;
  // The scheme is not special, so the host keeps its case: "ELEV" is another host.
  if (parsed->scheme != config::kDeepLinkScheme || parsed->host != "elev") return std::nullopt;
  const std::string path = parsed->pathname();
  // Any other path, such as "/x", refuses the link.
  if (!path.empty() && path != "/") return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::optional<std::string> normalise_code(std::string_view value) {
  // The value is trimmed and lower-case letters are raised before the checks, so " ab3def "
  // becomes "AB3DEF" and passes.
  std::string code = common::trim_white_space(value);
  for (char& c : code)
    if (is_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  if (code.size() != 6) return std::nullopt;
  for (char c : code)
    if (kCodeSymbols.find(c) == std::string_view::npos) return std::nullopt;
  return code;
}

Slowboot slowboot_for(std::string_view base, const common::Url& url, std::string_view staging_origin) {
  const auto pairs = common::form_urlencoded_pairs(url.query.value_or(""));
  // Only the first "slowboot" pair is looked at.
  const auto it = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "slowboot"; });
  if (it == pairs.end()) return {};
  // The staging check comes first, so off staging even a malformed value is reported as "not
  // staging".
  if (base != staging_origin) return {Slowboot::Kind::Dropped, kNotStaging};
  if (!valid_slowboot(it->second)) return {Slowboot::Kind::Dropped, kBadGrammar};
  return {Slowboot::Kind::Forwarded, it->second};
}

std::optional<std::string> slowboot_dropped(std::string_view base, std::string_view url,
                                            std::string_view staging_origin) {
  // The raw link is parsed here without the scheme and host checks; handle_deep_link calls this
  // only after deep_link_target has accepted the link.
  const auto parsed = common::parse_url(url);
  if (!parsed) return std::nullopt;
  const auto s = slowboot_for(strip_trailing_slashes(base), *parsed, staging_origin);
  if (s.kind != Slowboot::Kind::Dropped) return std::nullopt;
  return s.text;
}

std::optional<std::string> deep_link_target(std::string_view base, std::string_view url, bool locked,
                                            bool fokus_running, std::string_view staging_origin) {
  // A locked writing state or a running fokus refuses every link before it is parsed.
  if (locked || fokus_running) return std::nullopt;
  const auto link = accepted_link(url);
  if (!link) return std::nullopt;
  const std::string_view stripped = strip_trailing_slashes(base);

  std::vector<std::string> parts;
  const auto pairs = common::form_urlencoded_pairs(link->query.value_or(""));
  // The first "kode" or "code" pair is used; an invalid value is left out without refusing the
  // link.
  const auto code_pair =
      std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "kode" || p.first == "code"; });
  if (code_pair != pairs.end())
    if (const auto code = normalise_code(code_pair->second)) parts.push_back("kode=" + *code);
  if (const auto s = slowboot_for(stripped, *link, staging_origin); s.kind == Slowboot::Kind::Forwarded)
    parts.push_back("slowboot=" + s.text);

  std::string target = std::string(stripped) + "/elev";
  for (std::size_t i = 0; i < parts.size(); ++i) target += (i == 0 ? "?" : "&") + parts[i];
  return target;
}

std::vector<std::string> facility_urls(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  // Texts that fail to parse are skipped; the rest come back serialised by href().
  for (const auto& text : texts)
    if (const auto url = common::parse_url(text)) out.push_back(url->href());
  return out;
}

void handle_deep_link(const Context& ctx, std::string_view base, std::string_view url) {
  // A missing callback counts as false.
  const bool locked = ctx.writing_locked && ctx.writing_locked();
  const bool fokus = ctx.fokus_running && ctx.fokus_running();
  const auto log = [&](const std::string& line) {
    if (ctx.log) ctx.log(line);
  };
  // The link comes from outside: its line breaks must not start log lines of their own.
  const std::string u = common::escape_controls(url);
  const auto target = deep_link_target(base, url, locked, fokus, ctx.staging_origin);
  if (!target) {
    log("[deep-link] refused: " + u + " (locked=" + (locked ? "true" : "false") +
        " fokus=" + (fokus ? "true" : "false") + ")");
    return;
  }
  log("[deep-link] " + u + " -> " + *target);
  if (const auto reason = slowboot_dropped(base, url, ctx.staging_origin)) log("[deep-link] slowboot " + *reason);
  // Navigation also needs the main-window and navigate callbacks and a target that parses;
  // otherwise the link is only logged.
  if (!ctx.has_main_window || !ctx.has_main_window() || !ctx.navigate_main || !common::parse_url(*target).ok()) {
    log("[deep-link] no main window to navigate");
    return;
  }
  if (const auto st = ctx.navigate_main(*target); !st.ok()) log("[deep-link] navigate FAILED: " + st.error());
}

void handle_deep_link_event(const Context& ctx, std::string_view base, std::string_view payload) {
  // Parsed without exceptions; invalid JSON or anything other than an array ignores the event.
  const auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& element : value) {
    // One bad element drops the whole event, because no link is handled until every element has
    // parsed.
    if (!element.is_string()) return;
    const auto parsed = common::parse_url(element.get<std::string>());
    if (!parsed) return;
    urls.push_back(parsed->href());
  }
  for (const auto& url : urls) handle_deep_link(ctx, base, url);
}

}  // namespace deep_link
