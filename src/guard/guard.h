// Test-in-progress guard: a marker file that holds a relaunch back from moving
// or updating the application while a test may still be running.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/paths.h"

namespace guard {

// True when this launch found a fresh marker. Sequentially consistent loads and
// stores only: the quit paths read it from other threads.
extern std::atomic<bool> GUARDED_LAUNCH;

std::optional<std::filesystem::path> marker_path(const platform::Paths& paths);
bool check_at_launch(const platform::Paths& paths);
void set(const platform::Paths& paths, std::string_view reason);
void clear(const platform::Paths& paths, std::string_view reason);

// The marker has two holders, the writing phase and the focus session. One of
// them letting go clears GUARDED_LAUNCH and removes the marker only when
// `other_holds` (asked under the same lock that set() writes under) says the
// other holder is done too; otherwise both stay, so that a crash during the
// other's test still gives a guarded relaunch. Answers whether it removed.
bool release(const platform::Paths& paths, std::string_view reason, std::string_view other_holder,
             const std::function<bool()>& other_holds);

// Pure pieces, for tests.
std::optional<std::uint64_t> parse_marker(std::string_view bytes);
bool is_fresh(std::uint64_t stored, std::uint64_t now);
bool check_at_launch_at(const platform::Paths& paths, std::uint64_t now);

}  // namespace guard
