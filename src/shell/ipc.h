// The IPC gate and the command dispatcher: which window may call what, and
// the table of the shell's commands with their argument decoding.
#pragma once

#include <string>

#include "platform/app.h"

namespace shell {

bool ipc_gate(platform::App& app, platform::IpcCall call);
bool dispatch_command(platform::App& app, platform::IpcCall call);

// The three-flag rule: the marker may go only when no lock, no open test and no guarded launch.
bool marker_may_be_cleared();

[[noreturn]] void exit_app(platform::App& app);
void log_to_terminal(const std::string& msg);

}  // namespace shell
