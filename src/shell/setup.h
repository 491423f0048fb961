// Start-up of the shell: the entry, the setup step, the main window and its
// handlers, the boot watchdog, the built-in page scheme and the capability table.
#pragma once

#include <string>

#include "platform/app.h"

namespace shell {

int run(int argc, char** argv);
// Every handler run() gives the desktop layer, start-up included; the unit tests
// drive the shell through the same set.
platform::Builder shell_handlers();
common::Status setup_app(platform::App& app);
void handle_main_page_load(platform::App& app, const std::string& label, const std::string& url,
                           platform::PageLoad kind);
// A load of the main window that will not finish: logged with the engine's error,
// which the boot watchdog repeats when it sends the pupil to the offline screen.
void handle_main_load_failed(const std::string& label, const std::string& url, const std::string& error);
// The web process behind a window ended: the window loads its page again (the
// main window the student page), keeping the writing lock as it is.
void handle_web_content_gone(platform::App& app, const std::string& label, const std::string& why);
void handle_main_window_event(platform::App& app, const platform::WindowEvent& event);
platform::Task<void> boot_watchdog(platform::App& app);

platform::UriResponse serve_builtin_page(const platform::UriRequest& request);

// Test builds only: runs the tests' probe script in a window after each finished load.
void run_test_probe(platform::App& app, const std::string& label, platform::PageLoad kind);

}  // namespace shell
