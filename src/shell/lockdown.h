// The writing lock: beginning and ending the writing phase, releasing the lock,
// and the main window's lockdown styling.
#pragma once

#include <string>

#include "platform/app.h"

namespace shell {

// Start the two commands as tasks on the asynchronous runtime; they answer when done.
void start_begin_lockdown(platform::App& app, platform::IpcCall call);
void start_end_lockdown(platform::App& app, platform::IpcCall call);

void release_writing_lock(platform::App& app, const std::string& reason);
void begin_lockdown_on_main(platform::App& app, const std::string& label);
void apply_macos_lockdown(platform::App& app, const std::string& label);

// Hides every visible dictionary window.
void close_all_vendor_windows(platform::App& app, const std::string& reason);

// NSWindow / NSApplication values the lockdown styling uses.
inline constexpr int kStatusWindowLevel = 25;
inline constexpr std::uint64_t kLockdownCollectionBehavior = 257;  // join all spaces | full-screen auxiliary
inline constexpr std::uint64_t kLockdownPresentationOptions = 42;  // hide Dock | hide menu bar | no process switching

}  // namespace shell
