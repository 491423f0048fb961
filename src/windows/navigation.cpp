/*
 * Decides, from a parsed URL or from the text a web view reports, whether a shell window may go
 * there. Each filter first lets through the schemes it admits without a host. It then matches the
 * lower-cased host against its window's row in kinds.h, fetched through rules, plus the Google or
 * Microsoft sign-in rules where that filter takes them. A refusal is logged through the context,
 * and it is shown in the window when the row has notice texts and the context a notice callback.
 * The text overloads parse first and refuse unparsable text with only a log line.
 */
#include "windows/navigation.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "config/deployment.h"
#include "windows/resource_host.h"

namespace windows {
namespace {

namespace h = config::hosts;

// Kept here rather than in a row: the filters that take Google sign-in reach it through
// is_google_auth_host, which also admits country domains.
const std::array<std::string_view, 6> kGoogleAuthHosts = {h::kGoogle,            h::kGoogleApis,
                                                          h::kGoogleStatic,      h::kGoogleUsercontent,
                                                          h::kYoutube,           h::kGoogleImageProxy};

// Consulted by is_microsoft_signin_host; the dictionary filter admits these only when its row
// lists the Microsoft login domain itself.
const std::array<std::string_view, 3> kMicrosoftSigninHosts = {h::kMicrosoftSignin, h::kMicrosoftMySignins,
                                                               h::kAzureAdAccount};

// The navigation rules of the window kind `label` (every label used here has a row).
const NavigationRules& rules(std::string_view label) {
  // An unknown label gets this empty rule set, so its host list matches nothing and notify stays
  // silent.
  static const NavigationRules none{};
  const Kind* k = find(label);
  return k ? k->navigation : none;
}

// The lower-cased host of a parsed URL, "" when it has none.
std::string lower_host(const common::Url& url) { return common::ascii_lowercase(url.host_or_empty()); }

// Pages on these schemes carry no host to check.
bool scheme_is_about_or_data(const common::Url& url) { return url.scheme == "about" || url.scheme == "data"; }

// An unset sink drops the line instead of calling an empty std::function.
void log_to(const NavigationContext& ctx, const std::string& line) {
  if (ctx.log) ctx.log(line);
}

// The row's notice in its window, when it has one.
void notify(const NavigationContext& ctx, std::string_view label, const std::string& url) {
  const NoticeTexts* texts = rules(label).notice;
  // Both the callback and the row's texts are needed; with either missing, the refusal is only
  // logged.
  if (ctx.notice && texts) ctx.notice(std::string(label), url, *texts);
}

// A URL text the parser refuses gets the filter's blocked line and nothing else.
// Only such text can hold line breaks: a parsed URL's text never does.
template <class Filter>
bool on_text(std::string_view text, const NavigationContext& ctx, const std::string& blocked_prefix, Filter filter) {
  const auto url = common::parse_url(text);
  if (url) return filter(*url);
  // Escaping the control characters keeps a refused text on one log line, whatever breaks it
  // holds.
  log_to(ctx, blocked_prefix + common::escape_controls(text));
  return false;
}

}  // namespace

// Example: host "a.b.example.no" against "example.no": 14 > 10, the suffix matches, and the
// character at 14 - 10 - 1 = 3 is '.', so true. For "xexample.no" that character is 'x', so false.
// The size test keeps the index from going below zero.
bool host_matches(std::string_view host, std::string_view entry) {
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

bool host_matches_any(std::string_view host, std::span<const std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view entry) { return host_matches(host, entry); });
}

std::span<const std::string_view> main_extra_hosts() { return rules(kMain).hosts; }
std::span<const std::string_view> auth_popup_hosts() { return rules(kSignIn).hosts; }
std::span<const std::string_view> resource_hosts() { return rules(kResource).hosts; }
std::span<const std::string_view> ordnett_hosts() { return rules(kOrdnett).hosts; }
std::span<const std::string_view> clarify_hosts() { return rules(kClarify).hosts; }
std::span<const std::string_view> google_auth_hosts() { return kGoogleAuthHosts; }
std::span<const std::string_view> microsoft_signin_hosts() { return kMicrosoftSigninHosts; }

// Example: "accounts.google.de" splits into accounts, google, de; "google" is second to last and
// "de" is two lower-case letters, so true. "google.co.uk" fails because "google" is not second to
// last. The size test is evaluated before end() - 2, so a one-label host never forms an iterator
// before begin.
bool is_google_auth_host(std::string_view host) {
  const std::string h = common::ascii_lowercase(host);
  if (host_matches_any(h, kGoogleAuthHosts)) return true;
  const auto labels = common::split(h, '.');
  const auto google = std::find(labels.begin(), labels.end(), "google");
  if (google == labels.end() || labels.size() < 2 || google != labels.end() - 2) return false;
  const std::string_view country = labels.back();
  return (country.size() == 2 || country.size() == 3) &&
         std::all_of(country.begin(), country.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

namespace microsoft_signin {
bool is_microsoft_signin_host(std::string_view host) {
  // A host that is empty or only white space is refused before any list is consulted.
  const std::string h = common::ascii_lowercase(common::trim_white_space(host));
  return !h.empty() && host_matches_any(h, kMicrosoftSigninHosts);
}
}  // namespace microsoft_signin

namespace vendor_window {
bool may_navigate(std::string_view label, const common::Url& url) {
  const std::string href = url.href();
  // Blank and srcdoc frames pass on their exact address, before the https-and-host check would
  // refuse them.
  if (href == "about:blank" || href == "about:srcdoc") return true;
  if (url.scheme != "https" || !url.host) return false;
  const std::string h = lower_host(url);
  if (h.empty()) return false;
  const NavigationRules& r = rules(label);
  // A row guarded by another filter lends no hosts here, so the main or sign-in lists never open a
  // dictionary window.
  const std::span<const std::string_view> list = r.filter == Filter::Vendor ? r.hosts : std::span<const std::string_view>{};
  if (host_matches_any(h, list)) return true;
  // Only a list that admits the Microsoft login domain admits its sign-in hosts.
  const bool microsoft = std::find(list.begin(), list.end(), std::string_view(h::kMicrosoftOnline)) != list.end();
  // Admission needs both: the list holding the login domain as a whole entry (std::find compares
  // entries exactly, not by host_matches) and the host passing the sign-in rule.
  return microsoft && microsoft_signin::is_microsoft_signin_host(h);
}
}  // namespace vendor_window

bool filter_main_navigation(const common::Url& url, std::string_view student_host, const NavigationContext& ctx) {
  // The shell's own pages come over its scheme. "localhost" is not let through by
  // name: here it is any local server, not the shell.
  if (scheme_is_about_or_data(url) || url.scheme == config::kUriScheme) return true;
  const std::string h = lower_host(url);
  // An empty student host would admit every URL without a host ("javascript:").
  if ((!student_host.empty() && host_matches(h, student_host)) || host_matches_any(h, rules(kMain).hosts) ||
      is_google_auth_host(h))
    return true;
  const std::string text = url.href();
  log_to(ctx, "[main nav] BLOCKED: " + text);
  // The notice appears only while a focus session runs; with fokus_running unset or answering
  // false, a refusal is only logged.
  if (ctx.fokus_running && ctx.fokus_running()) notify(ctx, kMain, text);
  return false;
}

bool filter_auth_popup_navigation(const common::Url& url, const NavigationContext& ctx) {
  if (scheme_is_about_or_data(url)) return true;
  const std::string h = lower_host(url);
  if (host_matches_any(h, rules(kSignIn).hosts) || is_google_auth_host(h) ||
      microsoft_signin::is_microsoft_signin_host(h))
    return true;
  log_to(ctx, "[popup nav] VexoAuth BLOCKED: " + url.href());
  // Shown only if the sign-in row names notice texts.
  notify(ctx, kSignIn, url.href());
  return false;
}

bool filter_resource_navigation(const common::Url& url, const NavigationContext& ctx) {
  if (scheme_is_about_or_data(url)) return true;
  const std::string text = url.href();
  // This window's hosts are decided by resource_host, not by its row's list.
  if (fokus::resource_host::is_allowed_resource_host(lower_host(url))) {
    log_to(ctx, "[popup nav] Ressurs allowed: " + text);
    return true;
  }
  log_to(ctx, "[popup nav] Ressurs BLOCKED: " + text);
  notify(ctx, kResource, text);
  return false;
}

bool filter_vendor_navigation(const common::Url& url, std::string_view label, const NavigationContext& ctx) {
  const std::string l(label);
  if (vendor_window::may_navigate(label, url)) {
    // Allowed lines carry only the host, blocked lines the whole address.
    log_to(ctx, "[popup nav] " + l + " allowed: " + lower_host(url));
    return true;
  }
  const std::string text = url.href();
  log_to(ctx, "[popup nav] " + l + " BLOCKED: " + text);
  notify(ctx, label, text);
  return false;
}

bool filter_main_navigation(std::string_view url, std::string_view student_host, const NavigationContext& ctx) {
  // The prefix matches the parsed filter's own blocked line, so both kinds of refusal read alike
  // in the log.
  return on_text(url, ctx, "[main nav] BLOCKED: ",
                 [&](const common::Url& u) { return filter_main_navigation(u, student_host, ctx); });
}

bool filter_auth_popup_navigation(std::string_view url, const NavigationContext& ctx) {
  return on_text(url, ctx, "[popup nav] VexoAuth BLOCKED: ",
                 [&](const common::Url& u) { return filter_auth_popup_navigation(u, ctx); });
}

bool filter_resource_navigation(std::string_view url, const NavigationContext& ctx) {
  return on_text(url, ctx, "[popup nav] Ressurs BLOCKED: ",
                 [&](const common::Url& u) { return filter_resource_navigation(u, ctx); });
}

bool filter_vendor_navigation(std::string_view url, std::string_view label, const NavigationContext& ctx) {
  // The prefix is built on each call because it holds the window's label.
  return on_text(url, ctx, "[popup nav] " + std::string(label) + " BLOCKED: ",
                 [&](const common::Url& u) { return filter_vendor_navigation(u, label, ctx); });
}

}  // namespace windows
