#include "shell/state.h"

#include <mutex>

namespace shell {

std::atomic<bool> WRITING_LOCKED{false};
std::atomic<bool> SKRIVEPROVE_OPEN{false};
std::atomic<bool> MAIN_PAGE_LOADED{false};

namespace {
LaunchValues g_values;
}

const LaunchValues& launch_values() { return g_values; }
void set_launch_values(LaunchValues v) { g_values = std::move(v); }

}  // namespace shell
