// The writing lock: beginning and ending the writing phase, releasing the lock,
// and the main window's lockdown styling.
#pragma once

#include <string>

#include "platform/app.h"

namespace shell {

// The two commands; as tasks on the asynchronous runtime, they answer when they end.
platform::Task<nlohmann::json> begin_lockdown(platform::App& app);
platform::Task<void> end_lockdown(platform::App& app);

void release_writing_lock(platform::App& app, const std::string& reason);
void begin_lockdown_on_main(platform::App& app, const std::string& label);
// Full screen, above every other window, on every workspace, with the kiosk presentation.
void apply_macos_lockdown(platform::App& app, const std::string& label);

}  // namespace shell
