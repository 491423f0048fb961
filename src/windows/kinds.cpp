#include "windows/kinds.h"

#include <algorithm>
#include <array>
#include <string>

#include "config/deployment.h"

namespace windows {
namespace {

constexpr std::array<std::string_view, 1> kSignInCommands = {"close_vexo_auth_popup"};

constexpr std::array<Grant, 1> kMainGrants = {Grant{kEventListen | kEventEmit, kShellPage | kWebApp}};
constexpr std::array<Grant, 1> kSignInGrants = {Grant{kEventListen | kEventEmit, kShellPage | kWebApp}};
constexpr std::array<Grant, 1> kClockGrants = {Grant{kEventListen | kStartDragging, kShellPage | kClockPage}};
constexpr std::array<Grant, 1> kUpdateGrants = {Grant{kEventListen, kShellPage | kUpdatePage}};

constexpr CommandRights kNoCommands{};

// Settings the main window takes from setup (maximised, undecorated): only its filter is here.
constexpr WindowSettings kDefaults{};
// Popups: shown at once, above the student page, on every workspace.
constexpr WindowSettings kSignInWindow{
    .inner = {800, 600}, .always_on_top = true, .safari_user_agent = true, .popup_level = true};
constexpr WindowSettings kResourceWindow{.inner = {1200, 800},
                                         .min_inner = {1024, 600},
                                         .always_on_top = true,
                                         .safari_user_agent = true,
                                         .popup_level = true};
// Dictionaries: built hidden at start-up, never minimised or maximised.
constexpr WindowSettings kDictionaryWindow{
    .inner = {900, 650}, .visible = false, .minimizable = false, .maximizable = false, .popup_level = true};

const std::array<Kind, 8> kKinds = {{
    // The student page: every command, but only from the web application and the
    // shell's own pages; other hosts the window may show get nothing.
    {"main", {true, {}, kShellPage | kWebApp}, kMainGrants, kDefaults, {Filter::Main}},
    // The sign-in popup shows the sign-in providers' pages and may only close itself.
    {"VexoAuth", {false, kSignInCommands, kAnyPage}, kSignInGrants, kSignInWindow, {Filter::AuthPopup}},
    {"Ressurs", kNoCommands, {}, kResourceWindow, {Filter::Resource}},
    {"Ordnett", kNoCommands, {}, kDictionaryWindow, {Filter::Vendor}},
    {"Clarify", kNoCommands, {}, kDictionaryWindow, {Filter::Vendor}},
    {"fokusklokke", kNoCommands, kClockGrants, kDefaults, {}},
    {"oppdaterer", kNoCommands, kUpdateGrants, kDefaults, {}},
    {"flytter", kNoCommands, {}, kDefaults, {}},
}};

// A page of no class at all (a sign-in provider's) is still "any page".
bool covers(PageClasses rights, PageClasses page) { return rights == kAnyPage || (rights & page) != 0; }

bool is_page(std::string_view url, std::string_view name) {
  const std::string scheme_form = std::string(config::kUriScheme) + "://" + std::string(name);
  const std::string host_form = "http://" + std::string(config::kUriScheme) + ".localhost/" + std::string(name);
  return url == scheme_form || url == host_form;
}

}  // namespace

std::span<const Kind> kinds() { return kKinds; }

const Kind* find(std::string_view label) {
  for (const auto& k : kKinds)
    if (k.label == label) return &k;
  return nullptr;
}

PageClasses classify(std::string_view url, std::string_view origin, const WebAppOrigins& origins) {
  PageClasses c = 0;
  const std::string scheme = std::string(config::kUriScheme) + ":";
  if (url.substr(0, scheme.size()) == scheme) c |= kShellPage;
  if (!origin.empty() && (origin == origins.prod || origin == origins.staging)) c |= kWebApp;
  if (is_page(url, "klokke")) c |= kClockPage;
  if (is_page(url, "oppdaterer")) c |= kUpdatePage;
  return c;
}

bool may_call(std::string_view label, std::string_view command, PageClasses page) {
  const Kind* k = find(label);
  if (!k || !covers(k->commands.pages, page)) return false;
  return k->commands.all ||
         std::find(k->commands.only.begin(), k->commands.only.end(), command) != k->commands.only.end();
}

std::optional<Permissions> permission_named(std::string_view name) {
  if (name == "event:listen") return kEventListen;
  if (name == "event:emit") return kEventEmit;
  if (name == "window:start-dragging") return kStartDragging;
  return std::nullopt;
}

bool may_use(std::string_view label, Permissions permission, PageClasses page) {
  const Kind* k = find(label);
  if (!k) return false;
  for (const auto& g : k->grants)
    if ((g.permissions & permission) == permission && covers(g.pages, page)) return true;
  return false;
}

}  // namespace windows
