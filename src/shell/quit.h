// The application menu, the global shortcuts and the quit paths they lead to.
#pragma once

#include <chrono>

#include "platform/app.h"

namespace shell {

// How long a quit waits for the pages to take "app-quitting".
inline constexpr std::chrono::milliseconds kQuittingDeliveryBound{250};

platform::Menu build_app_menu();
void handle_menu_event(platform::App& app, const std::string& id);
void handle_global_shortcut(platform::App& app, const platform::ShortcutEvent& event);
// Tells every page the application is quitting and ends the process.
[[noreturn]] void quit_thread(platform::App& app);
void handle_run_event(platform::App& app, const platform::RunEvent& event);

}  // namespace shell
