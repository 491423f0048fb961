#include "windows/kinds.h"

#include <algorithm>
#include <array>
#include <string>

#include "config/deployment.h"

namespace windows {

const NoticeTexts kFokusNotice{
    "Dette innholdet kan ikke vises i tindrasea. Resten av siden virker som vanlig.",
    "Denne lenken er utenfor tindrasea. Ressursen er åpen — resten av nettet er ikke."};
const NoticeTexts kDictionaryNotice{
    "Dette innholdet kan ikke vises i dette vinduet. Resten av siden virker som vanlig.",
    "Denne lenken er utenfor det prøven åpner. Ordboken er åpen — resten av nettet er ikke."};

namespace {

namespace h = config::hosts;

// The windows' allow-lists, in table order (the main window's also admits the student host).
constexpr std::array<std::string_view, 4> kMainExtraHosts = {h::kFirebaseAuth, h::kGoogleStatic,
                                                             h::kNationalDictionary, h::kNationalLearning};

// Not constant: its first entry is the staging host, which a test build takes from
// the environment at start.
const std::array<std::string_view, 15> kAuthPopupHosts = {
    config::staging_host(), config::kProdHost,     h::kSchoolLogin,      h::kSchoolLoginApi,
    h::kIdLogin1,           h::kIdLogin2,          h::kResearchLogin,    h::kGoogleAccounts,
    h::kGoogle,             h::kGoogleApis,        h::kFirebaseAuth,     h::kPaymentLogin,
    h::kMicrosoftOnline,    h::kMicrosoftAuthStatic1, h::kMicrosoftAuthStatic2};

constexpr std::array<std::string_view, 18> kResourceHosts = {
    h::kMakerResources, h::kLearningSite,    h::kNationalLearning, h::kEducationalFilm, h::kCharts,
    h::kVideo,          h::kSchoolLogin,     h::kSchoolLoginApi,   h::kIdLogin1,        h::kIdLogin2,
    h::kResearchLogin,  h::kGoogleAccounts,  h::kGoogle,           h::kGoogleApis,      h::kFirebaseAuth,
    h::kMicrosoftOnline, h::kMicrosoftAuthStatic1, h::kMicrosoftAuthStatic2};

constexpr std::array<std::string_view, 10> kOrdnettHosts = {
    h::kOrdnett,  h::kOrdnettPublisherLogin, h::kSchoolLogin,     h::kSchoolLoginApi,        h::kIdLogin1,
    h::kIdLogin2, h::kResearchLogin,         h::kMicrosoftOnline, h::kMicrosoftAuthStatic1, h::kMicrosoftAuthStatic2};

constexpr std::array<std::string_view, 5> kClarifyHosts = {h::kClarify, h::kSchoolLogin, h::kIdLogin1, h::kIdLogin2,
                                                           h::kResearchLogin};

// The Ordnett service's start page: its www host, path "/".
const std::string kOrdnettStart = std::string("https://www.") + h::kOrdnett + "/";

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
                                         .popup_level = true,
                                         .cover = true};
// Dictionaries: built hidden at start-up, never minimised or maximised.
constexpr WindowSettings kDictionaryWindow{
    .inner = {900, 650}, .visible = false, .minimizable = false, .maximizable = false, .popup_level = true};

const std::array<Kind, 8> kKinds = {{
    // The student page: every command, but only from the web application and the
    // shell's own pages; other hosts the window may show get nothing. A refused
    // link shows the notice only during a focus session.
    {kMain, {true, {}, kShellPage | kWebApp}, kMainGrants, kDefaults,
     {Filter::Main, kMainExtraHosts, &kFokusNotice}, Opened::BySetup},
    // The sign-in popup shows the sign-in providers' pages and may only close itself.
    {kSignIn, {false, kSignInCommands, kAnyPage}, kSignInGrants, kSignInWindow, {Filter::AuthPopup, kAuthPopupHosts},
     Opened::ByPage},
    {kResource, kNoCommands, {}, kResourceWindow, {Filter::Resource, kResourceHosts, &kFokusNotice}, Opened::ByPage},
    {kOrdnett, kNoCommands, {}, kDictionaryWindow, {Filter::Vendor, kOrdnettHosts, &kDictionaryNotice},
     Opened::AtStart, "ordnett", kOrdnettStart},
    {kClarify, kNoCommands, {}, kDictionaryWindow, {Filter::Vendor, kClarifyHosts, &kDictionaryNotice},
     Opened::AtStart},
    {kClock, kNoCommands, kClockGrants, kDefaults, {}},
    {kUpdate, kNoCommands, kUpdateGrants, kDefaults, {}},
    {kMove, kNoCommands, {}, kDefaults, {}},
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

const Kind* find_page_id(std::string_view page_id) {
  if (page_id.empty()) return nullptr;
  for (const auto& k : kKinds)
    if (k.page_id == page_id) return &k;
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
