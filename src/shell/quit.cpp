#include "shell/quit.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/debug_log.h"
#include "config/deployment.h"
#include "guard/guard.h"
#include "shell/ipc.h"
#include "shell/state.h"

namespace shell {

using platform::App;
using platform::MenuItem;

namespace {

void spawn_quit_thread(App& app) {
  try {
    std::thread([&app] { quit_thread(app); }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

// The Quit item and Cmd+Q: refused while the writing phase is locked; otherwise
// the three-flag rule decides about the marker, and the quit thread ends the process.
void quit_unless_locked(App& app, const char* refused_line, const char* quitting_line, const char* reason) {
  if (WRITING_LOCKED.load()) {
    debug_log(refused_line);
    return;
  }
  debug_log(quitting_line);
  if (marker_may_be_cleared()) guard::clear(app.paths(), reason);
  spawn_quit_thread(app);
}

}  // namespace

platform::Menu build_app_menu() {
  platform::Menu menu;
  platform::Submenu app_menu{config::kProductName, true, {}};
  app_menu.items.push_back(MenuItem{MenuItem::Kind::Custom, "ostrelin-quit", "Avslutt", "Cmd+Q", true});
  app_menu.items.push_back(
      MenuItem{MenuItem::Kind::Custom, "ostrelin-print-blocked", "Utskrift er sperret", "Cmd+P", true});
  platform::Submenu edit{"Rediger", true, {}};
  for (auto kind : {MenuItem::Kind::Undo, MenuItem::Kind::Redo, MenuItem::Kind::Separator, MenuItem::Kind::Cut,
                    MenuItem::Kind::Copy, MenuItem::Kind::Paste, MenuItem::Kind::SelectAll})
    edit.items.push_back(MenuItem{kind, "", "", "", true});
  menu.submenus = {app_menu, edit};
  return menu;
}

void handle_menu_event(App& app, const std::string& id) {
  debug_log("[MENU] event id=MenuId(\"" + id + "\")");
  if (id == "ostrelin-print-blocked") {
    debug_log("[Security] Cmd+P swallowed by the menu — printing stays blocked");
    return;
  }
  if (id != "ostrelin-quit") return;
  quit_unless_locked(app, "[Security] Quit (Cmd+Q) REFUSED — writing phase is locked",
                     "[Security] Quit (Cmd+Q) while unlocked — quitting", "menu quit");
}

void handle_global_shortcut(App& app, const platform::ShortcutEvent& event) {
  const bool pressed = event.state == platform::ShortcutState::Pressed;
  debug_log("[SHORTCUT] handler fired key=" + event.shortcut.code + " state=" + (pressed ? "Pressed" : "Released"));
  if (!pressed) return;
  if (event.shortcut.code != "KeyQ") {
    debug_log("[Security] Blocked system shortcut");
    return;
  }
  const auto m = event.shortcut.modifiers;
  const bool command = m & (platform::kSuper | platform::kMeta);
  const bool others = m & (platform::kAlt | platform::kControl | platform::kShift);
  if (!command || others) {
    debug_log("[Security] Blocked Q shortcut with unexpected modifiers");
    return;
  }
  quit_unless_locked(app, "[Security] Cmd+Q REFUSED — writing phase is locked",
                     "[Security] Cmd+Q while unlocked — quitting", "Cmd+Q");
}

void quit_thread(App& app) {
  app.emit("app-quitting", nullptr);
  // The event reaches the listening pages before the process ends, but a page
  // that does not take it soon never holds the quit up.
  (void)app.flush_events(kQuittingDeliveryBound);
  app.exit_now(0);
  std::abort();  // exit_now does not return
}

void handle_run_event(App& app, const platform::RunEvent& event) {
  using K = platform::RunEvent::Kind;
  switch (event.kind) {
    case K::ExitRequested:
      if (WRITING_LOCKED.load()) {
        debug_log("[Security] ExitRequested REFUSED — writing phase is locked");
        event.prevent_exit();
        return;
      }
      debug_log("[Security] ExitRequested while unlocked — allowing");
      if (marker_may_be_cleared()) guard::clear(app.paths(), "ExitRequested");
      return;
    case K::Exit:
      debug_log("[Security] RunEvent::Exit — event loop is exiting");
      return;
    case K::Window: {
      using W = platform::WindowEvent::Kind;
      const auto k = event.window_event.kind;
      if (k != W::CloseRequested && k != W::Destroyed) return;
      debug_log("[Security] RunEvent::WindowEvent " + event.label + " " + event.window_event.debug() +
                " (locked=" + (WRITING_LOCKED.load() ? "true" : "false") + ")");
      return;
    }
  }
}

}  // namespace shell
