// The shell's window kinds: one table, one row per window label, holding what
// the shell decides by that label.
//
// A row says which IPC commands the window's pages may call and from which
// pages, which of the framework's own page commands (listening to and emitting
// events, dragging the window) they may use, again by page, the window's
// settings at creation and which navigation filter guards it. The notice texts
// belong to the filter: each filter shows its own pair in its own cases. The
// IPC gate, the framework-permission check and the window builders
// (window_settings.h) answer from this table alone, so adding a window kind is
// adding a row.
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
};

// Which filter guards the window's navigations; each filter logs its refusals
// and shows its own notice texts where it shows one.
enum class Filter { None, Main, AuthPopup, Resource, Vendor };
struct NavigationRules {
  Filter filter = Filter::None;
};

struct Kind {
  std::string_view label;
  CommandRights commands;
  std::span<const Grant> grants;
  WindowSettings settings;
  NavigationRules navigation;
};

std::span<const Kind> kinds();
const Kind* find(std::string_view label);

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
