// Process-wide flags of the shell and the values setup computes once.
// Every read is a sequentially consistent load and every write a store of the
// same strength: no lock or compare-and-swap guards them.
#pragma once

#include <atomic>
#include <string>

namespace shell {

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
