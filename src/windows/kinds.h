// The shell's window kinds: one table, one row per window label, holding what
// the shell decides by that label.
//
// A row says which IPC commands the window's pages may call and from which
// pages, which of the framework's own page commands (listening to and emitting
// events, dragging the window) they may use, again by page, the window's
// settings at creation, who opens it, and its navigation rules: which filter
// guards it, the hosts it may show and the notice texts it shows for a refused
// link. The IPC gate, the framework-permission check, the window builders
// (window_settings.h), the filters (navigation.h), the popups and the dictionary
// windows answer from this table alone, so adding a window kind is adding a row.
//
// Rights go to classes of pages, and a page's class comes from the top-level
// document its window shows as the web view reports it (platform::IpcCall's url
// and origin), never from anything the page says. A label the table does not
// know has no rights at all.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace windows {

// The shell's window labels, each the label of one row.
inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kSignIn = "VexoAuth";
inline constexpr std::string_view kResource = "Ressurs";
inline constexpr std::string_view kOrdnett = "Ordnett";
inline constexpr std::string_view kClarify = "Clarify";
inline constexpr std::string_view kClock = "fokusklokke";
inline constexpr std::string_view kUpdate = "oppdaterer";
inline constexpr std::string_view kMove = "flytter";

// Classes of pages a right can name; a page may be in several.
using PageClasses = unsigned;
inline constexpr PageClasses kShellPage = 1u << 0;   // the shell's own pages, on its scheme
inline constexpr PageClasses kWebApp = 1u << 1;      // the student web application: its production or staging origin
inline constexpr PageClasses kClockPage = 1u << 2;   // "ostrelin://klokke", "http://ostrelin.localhost/klokke"
inline constexpr PageClasses kUpdatePage = 1u << 3;  // "ostrelin://oppdaterer", "http://ostrelin.localhost/oppdaterer"
inline constexpr PageClasses kAnyPage = ~0u;

// The framework's own page commands, as rights.
using Permissions = unsigned;
inline constexpr Permissions kEventListen = 1u << 0;   // "event:listen" (and stopping to listen)
inline constexpr Permissions kEventEmit = 1u << 1;     // "event:emit"
inline constexpr Permissions kStartDragging = 1u << 2;  // "window:start-dragging"

struct Grant {
  Permissions permissions = 0;
  PageClasses pages = 0;
};

struct CommandRights {
  bool all = false;                           // every command the shell has
  std::span<const std::string_view> only{};   // otherwise just these
  PageClasses pages = 0;                      // and only calls from these pages
};

// A window's settings at creation. The title is the label unless a builder
// says otherwise; sizes are logical points.
struct Size {
  int width = 0, height = 0;
};
struct WindowSettings {
  Size inner{};                 // 0 x 0: the toolkit's default
  Size min_inner{};             // 0 x 0: no minimum
  bool resizable = true;
  bool always_on_top = false;
  bool visible = true;
  bool minimizable = true;
  bool maximizable = true;
  bool safari_user_agent = false;  // the sign-in providers see a desktop Safari
  bool popup_level = false;        // apply_popup_window_level after the build
  bool cover = false;              // carries the cover that pins it over its screen (fokus::cover)
};

// The texts of the blocked-link notice: one for a replaced frame, one for the banner.
struct NoticeTexts {
  std::string_view embed;
  std::string_view link;
};
// In the main window during a focus session, and in the resource window.
extern const NoticeTexts kFokusNotice;
// In the dictionary windows.
extern const NoticeTexts kDictionaryNotice;

// Which filter guards the window's navigations (navigation.h). Each logs its
// refusals, and shows the row's notice texts where it shows a notice.
enum class Filter { None, Main, AuthPopup, Resource, Vendor };
struct NavigationRules {
  Filter filter = Filter::None;
  std::span<const std::string_view> hosts{};  // the window's allow-list, in table order
  const NoticeTexts* notice = nullptr;         // none: refusals are only logged
};

// Who builds the window: setup, the page through open_popup, setup hidden at
// start for the page to show (the dictionaries), or the shell for its own pages.
enum class Opened { BySetup, ByPage, AtStart, ByShell };

struct Kind {
  std::string_view label;
  CommandRights commands;
  std::span<const Grant> grants;
  WindowSettings settings;
  NavigationRules navigation;
  Opened opened = Opened::ByShell;
  // A window the page shows by name (open_vendor_window): that name, and the page
  // it starts at each time it is shown. Empty for every other window.
  std::string_view page_id{};
  std::string_view start_page{};
};

std::span<const Kind> kinds();
const Kind* find(std::string_view label);
// The row the page names by `page_id`; none for an unknown or empty name.
const Kind* find_page_id(std::string_view page_id);

// The student web application's two origins, serialised as the web engine does
// ("https://host" or "https://host:port").
struct WebAppOrigins {
  std::string_view prod, staging;
};

// The classes of the page with this address and origin.
PageClasses classify(std::string_view url, std::string_view origin, const WebAppOrigins& origins);

// May a page of these classes in the window `label` call `command`?
bool may_call(std::string_view label, std::string_view command, PageClasses page);

// "event:listen", "event:emit", "window:start-dragging"; none for any other name.
std::optional<Permissions> permission_named(std::string_view name);
bool may_use(std::string_view label, Permissions permission, PageClasses page);

}  // namespace windows
