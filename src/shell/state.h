// The shell's state: the object start-up builds and the application keeps,
// and the process-wide flags and values setup computes once. Every read of a
// flag is a sequentially consistent load and every write a store of the same
// strength: no lock or compare-and-swap guards them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/app.h"

namespace shell {

// The focus session, its clock window, the app-focus tracking and the resource
// window's cover over the application (fokus_shell.cpp).
struct FocusModules;

// What the running shell holds for its application. Built once at start-up and
// kept by the application (App::keep_state), so that it lives as long as any
// task that may reach it; handlers and commands find it through the App they
// are handed.
struct ShellState {
  std::shared_ptr<FocusModules> focus;
};

// Builds the state over `app` and hands it to the application to keep.
ShellState& build_shell_state(platform::App& app);
// The state start-up built for `app`. Every handler runs after start-up, so
// none built is a fault of the program: it ends the process.
ShellState& shell_state(platform::App& app);

// The writing phase is locked: every quit path but exit_app refuses.
extern std::atomic<bool> WRITING_LOCKED;
// A writing test is open; survives a reload of the student page.
extern std::atomic<bool> SKRIVEPROVE_OPEN;
// The student site finished loading in the main window; read by the boot watchdog.
extern std::atomic<bool> MAIN_PAGE_LOADED;

struct Environment {
  std::string base_url;
  std::string label;  // "prod" or "staging"
};

struct LaunchValues {
  Environment env;
  std::string version;
  std::string bridge_script;
  std::string student_url;
  std::string student_host;
};

// Set by setup before any handler that reads it runs.
const LaunchValues& launch_values();
void set_launch_values(LaunchValues v);

}  // namespace shell
