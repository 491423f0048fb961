/*
 * Holds the process-wide flags and launch values, and builds the ShellState that the App keeps
 * through a shared pointer. The reference handed back stays valid for as long as the App holds
 * that pointer.
 */
#include "shell/state.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "shell/fokus_shell.h"

namespace shell {

std::atomic<bool> WRITING_LOCKED{false};
std::atomic<bool> SKRIVEPROVE_OPEN{false};
std::atomic<bool> MAIN_PAGE_LOADED{false};

namespace {
LaunchValues g_values;
}

ShellState& build_shell_state(platform::App& app) {
  auto state = std::make_shared<ShellState>();
  state->focus = make_focus_modules(app);
  // The reference is taken before the shared pointer moves into the App, and the object stays
  // where make_shared placed it.
  ShellState& built = *state;
  app.keep_state(std::move(state));
  return built;
}

ShellState& shell_state(platform::App& app) {
  auto* state = static_cast<ShellState*>(app.kept_state());
  if (!state) {
    std::fprintf(stderr, "the shell's state was used before start-up built it\n");
    std::abort();
  }
  return *state;
}

const LaunchValues& launch_values() { return g_values; }
void set_launch_values(LaunchValues v) { g_values = std::move(v); }

}  // namespace shell
