// Where each window may navigate: the host allow-lists, the sign-in host rules and
// the navigation filters of the main, sign-in, resource and dictionary windows.
//
// Everything here is a pure decision on a parsed URL. A filter reaches the outside
// only through its NavigationContext (log line, blocked-link notice, "does a focus
// session run"), so the windows hand it their own callbacks and tests hand it fakes.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/log_sink.h"
#include "common/url.h"
#include "windows/kinds.h"

namespace windows {

// ---- host lists and rules ----

// True when `host` is `entry` or a sub-domain of it at any depth ("a.b.entry");
// "xentry" does not match. No pattern syntax.
bool host_matches(std::string_view host, std::string_view entry);
bool host_matches_any(std::string_view host, std::span<const std::string_view> list);

// The fixed lists, in their table order, built from the deployment's host roles
// (the windows' own lists are their rows' in kinds.h).
std::span<const std::string_view> main_extra_hosts();
std::span<const std::string_view> auth_popup_hosts();
std::span<const std::string_view> resource_hosts();
std::span<const std::string_view> ordnett_hosts();
std::span<const std::string_view> clarify_hosts();
std::span<const std::string_view> google_auth_hosts();
std::span<const std::string_view> microsoft_signin_hosts();

// The Google list, or any host under "google" plus a two- or three-letter
// country label ("google.no", "accounts.google.de"). Lower-cased, not trimmed.
bool is_google_auth_host(std::string_view host);

namespace microsoft_signin {
// The Microsoft sign-in hosts, after trimming white space and lower-casing.
bool is_microsoft_signin_host(std::string_view host);
}  // namespace microsoft_signin

namespace vendor_window {
// "about:blank" and "about:srcdoc", or an https URL on the list of the dictionary
// window `label` ("Ordnett", "Clarify"; any other window has an empty list).
bool may_navigate(std::string_view label, const common::Url& url);
}  // namespace vendor_window

// ---- the filters ----

struct NavigationContext {
  common::LogSink log = debug_log;
  // Shows the blocked-link notice in the window `label` for the refused URL text
  // (varsle_blokkert_lenke_med_tekst). Unset: no notice.
  std::function<void(const std::string& label, const std::string& url, const NoticeTexts&)> notice;
  // Whether a focus session runs (fokus::current_state answers a state). Unset: none runs.
  std::function<bool()> fokus_running;
};

// Each answers true to let the navigation go on and false to cancel it, logging
// a refusal (and, where its window shows one, the notice).
// `student_host`: the lower-cased host of the student URL.
bool filter_main_navigation(const common::Url& url, std::string_view student_host, const NavigationContext& ctx);
bool filter_auth_popup_navigation(const common::Url& url, const NavigationContext& ctx);
bool filter_resource_navigation(const common::Url& url, const NavigationContext& ctx);
// `label`: "Ordnett" or "Clarify", the window the filter belongs to.
bool filter_vendor_navigation(const common::Url& url, std::string_view label, const NavigationContext& ctx);

// The same four for the URL text a web view reports. Text that does not parse is
// refused with the filter's blocked line and no notice (a notice needs a host).
bool filter_main_navigation(std::string_view url, std::string_view student_host, const NavigationContext& ctx);
bool filter_auth_popup_navigation(std::string_view url, const NavigationContext& ctx);
bool filter_resource_navigation(std::string_view url, const NavigationContext& ctx);
bool filter_vendor_navigation(std::string_view url, std::string_view label, const NavigationContext& ctx);

}  // namespace windows
