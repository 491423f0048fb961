// The application menu, the global shortcuts and the quit paths they lead to.
#pragma once

#include "platform/app.h"

namespace shell {

platform::Menu build_app_menu();
void handle_menu_event(platform::App& app, const std::string& id);
void handle_global_shortcut(platform::App& app, const platform::ShortcutEvent& event);
// Tells every page the application is quitting and ends the process.
[[noreturn]] void quit_thread(platform::App& app);
void handle_run_event(platform::App& app, const platform::RunEvent& event);

}  // namespace shell
