#include "windows/navigation.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "config/deployment.h"
#include "fokus/resource_host.h"

namespace windows {
namespace {

namespace h = config::hosts;

const std::array<std::string_view, 4> kMainExtraHosts = {h::kFirebaseAuth, h::kGoogleStatic, h::kNationalDictionary,
                                                         h::kNationalLearning};

// Built on first use: its first entry is the staging host, which a test build
// takes from the environment at start.
const std::array<std::string_view, 15>& auth_popup_list() {
  static const std::array<std::string_view, 15> list = {
      config::staging_host(), config::kProdHost,     h::kSchoolLogin,      h::kSchoolLoginApi,
      h::kIdLogin1,           h::kIdLogin2,          h::kResearchLogin,    h::kGoogleAccounts,
      h::kGoogle,             h::kGoogleApis,        h::kFirebaseAuth,     h::kPaymentLogin,
      h::kMicrosoftOnline,    h::kMicrosoftAuthStatic1, h::kMicrosoftAuthStatic2};
  return list;
}

const std::array<std::string_view, 18> kResourceHosts = {
    h::kMakerResources, h::kLearningSite,    h::kNationalLearning, h::kEducationalFilm, h::kCharts,
    h::kVideo,          h::kSchoolLogin,     h::kSchoolLoginApi,   h::kIdLogin1,        h::kIdLogin2,
    h::kResearchLogin,  h::kGoogleAccounts,  h::kGoogle,           h::kGoogleApis,      h::kFirebaseAuth,
    h::kMicrosoftOnline, h::kMicrosoftAuthStatic1, h::kMicrosoftAuthStatic2};

const std::array<std::string_view, 10> kOrdnettHosts = {
    h::kOrdnett,  h::kOrdnettPublisherLogin, h::kSchoolLogin,     h::kSchoolLoginApi,        h::kIdLogin1,
    h::kIdLogin2, h::kResearchLogin,         h::kMicrosoftOnline, h::kMicrosoftAuthStatic1, h::kMicrosoftAuthStatic2};

const std::array<std::string_view, 5> kClarifyHosts = {h::kClarify, h::kSchoolLogin, h::kIdLogin1, h::kIdLogin2,
                                                       h::kResearchLogin};

const std::array<std::string_view, 6> kGoogleAuthHosts = {h::kGoogle,            h::kGoogleApis,
                                                          h::kGoogleStatic,      h::kGoogleUsercontent,
                                                          h::kYoutube,           h::kGoogleImageProxy};

const std::array<std::string_view, 3> kMicrosoftSigninHosts = {h::kMicrosoftSignin, h::kMicrosoftMySignins,
                                                               h::kAzureAdAccount};

// The lower-cased host of a parsed URL, "" when it has none.
std::string lower_host(const common::Url& url) { return common::ascii_lowercase(url.host_or_empty()); }

bool scheme_is_about_or_data(const common::Url& url) { return url.scheme == "about" || url.scheme == "data"; }

void log_to(const NavigationContext& ctx, const std::string& line) {
  if (ctx.log) ctx.log(line);
}

void notify(const NavigationContext& ctx, const std::string& label, const std::string& url, const NoticeTexts& texts) {
  if (ctx.notice) ctx.notice(label, url, texts);
}

// A URL text the parser refuses gets the filter's blocked line and nothing else.
// Only such text can hold line breaks: a parsed URL's text never does.
template <class Filter>
bool on_text(std::string_view text, const NavigationContext& ctx, const std::string& blocked_prefix, Filter filter) {
  const auto url = common::parse_url(text);
  if (url) return filter(*url);
  log_to(ctx, blocked_prefix + common::escape_controls(text));
  return false;
}

}  // namespace

const NoticeTexts kFokusNotice{
    "Dette innholdet kan ikke vises i tindrasea. Resten av siden virker som vanlig.",
    "Denne lenken er utenfor tindrasea. Ressursen er åpen — resten av nettet er ikke."};
const NoticeTexts kDictionaryNotice{
    "Dette innholdet kan ikke vises i dette vinduet. Resten av siden virker som vanlig.",
    "Denne lenken er utenfor det prøven åpner. Ordboken er åpen — resten av nettet er ikke."};

bool host_matches(std::string_view host, std::string_view entry) {
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

bool host_matches_any(std::string_view host, std::span<const std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view entry) { return host_matches(host, entry); });
}

std::span<const std::string_view> main_extra_hosts() { return kMainExtraHosts; }
std::span<const std::string_view> auth_popup_hosts() { return auth_popup_list(); }
std::span<const std::string_view> resource_hosts() { return kResourceHosts; }
std::span<const std::string_view> ordnett_hosts() { return kOrdnettHosts; }
std::span<const std::string_view> clarify_hosts() { return kClarifyHosts; }
std::span<const std::string_view> google_auth_hosts() { return kGoogleAuthHosts; }
std::span<const std::string_view> microsoft_signin_hosts() { return kMicrosoftSigninHosts; }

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
  const std::string h = common::ascii_lowercase(common::trim_white_space(host));
  return !h.empty() && host_matches_any(h, kMicrosoftSigninHosts);
}
}  // namespace microsoft_signin

namespace vendor_window {
bool may_navigate(std::string_view label, const common::Url& url) {
  const std::string href = url.href();
  if (href == "about:blank" || href == "about:srcdoc") return true;
  if (url.scheme != "https" || !url.host) return false;
  const std::string h = lower_host(url);
  if (h.empty()) return false;
  std::span<const std::string_view> list;
  if (label == "Ordnett") list = kOrdnettHosts;
  if (label == "Clarify") list = kClarifyHosts;
  if (host_matches_any(h, list)) return true;
  // Only a list that admits the Microsoft login domain admits its sign-in hosts.
  const bool microsoft = std::find(list.begin(), list.end(), std::string_view(h::kMicrosoftOnline)) != list.end();
  return microsoft && microsoft_signin::is_microsoft_signin_host(h);
}
}  // namespace vendor_window

bool filter_main_navigation(const common::Url& url, std::string_view student_host, const NavigationContext& ctx) {
  // The shell's own pages come over its scheme. "localhost" is not let through by
  // name: here it is any local server, not the shell.
  if (scheme_is_about_or_data(url) || url.scheme == config::kUriScheme) return true;
  const std::string h = lower_host(url);
  // An empty student host would admit every URL without a host ("javascript:").
  if ((!student_host.empty() && host_matches(h, student_host)) || host_matches_any(h, kMainExtraHosts) ||
      is_google_auth_host(h))
    return true;
  const std::string text = url.href();
  log_to(ctx, "[main nav] BLOCKED: " + text);
  if (ctx.fokus_running && ctx.fokus_running()) notify(ctx, "main", text, kFokusNotice);
  return false;
}

bool filter_auth_popup_navigation(const common::Url& url, const NavigationContext& ctx) {
  if (scheme_is_about_or_data(url)) return true;
  const std::string h = lower_host(url);
  if (host_matches_any(h, auth_popup_list()) || is_google_auth_host(h) ||
      microsoft_signin::is_microsoft_signin_host(h))
    return true;
  log_to(ctx, "[popup nav] VexoAuth BLOCKED: " + url.href());
  return false;
}

bool filter_resource_navigation(const common::Url& url, const NavigationContext& ctx) {
  if (scheme_is_about_or_data(url)) return true;
  const std::string text = url.href();
  if (fokus::resource_host::is_allowed_resource_host(lower_host(url))) {
    log_to(ctx, "[popup nav] Ressurs allowed: " + text);
    return true;
  }
  log_to(ctx, "[popup nav] Ressurs BLOCKED: " + text);
  notify(ctx, "Ressurs", text, kFokusNotice);
  return false;
}

bool filter_vendor_navigation(const common::Url& url, std::string_view label, const NavigationContext& ctx) {
  const std::string l(label);
  if (vendor_window::may_navigate(label, url)) {
    log_to(ctx, "[popup nav] " + l + " allowed: " + lower_host(url));
    return true;
  }
  const std::string text = url.href();
  log_to(ctx, "[popup nav] " + l + " BLOCKED: " + text);
  notify(ctx, l, text, kDictionaryNotice);
  return false;
}

bool filter_main_navigation(std::string_view url, std::string_view student_host, const NavigationContext& ctx) {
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
  return on_text(url, ctx, "[popup nav] " + std::string(label) + " BLOCKED: ",
                 [&](const common::Url& u) { return filter_vendor_navigation(u, label, ctx); });
}

}  // namespace windows
