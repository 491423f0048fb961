// The IPC gate and the command dispatcher: which window may call what, and
// the table of the shell's commands with their argument decoding.
#pragma once

#include <cstddef>
#include <string>

#include "platform/app.h"

namespace shell {

// What one call may carry, far above any real answer; a larger argument ends
// the call before its command runs. (The envelope caps a whole call at 64 MiB.)
inline constexpr std::size_t kMaxRecoveryBytes = 16u << 20;   // save_recovery `data`
inline constexpr std::size_t kMaxTextCopyBytes = 16u << 20;   // save_text_copy `content`
inline constexpr std::size_t kMaxResourceBytes = 32u << 20;   // save_resource `bytes`
inline constexpr std::size_t kMaxDocumentBytes = 48u << 20;   // convert_docx_to_pdf `bytes`
inline constexpr std::size_t kMaxFileCopyBytes = 5u << 20;    // save_file_copy `bytes`, its own rule: "file too large"

bool ipc_gate(platform::App& app, platform::IpcCall call);
bool dispatch_command(platform::App& app, platform::IpcCall call);
// May this window, showing a document of this class, upload byte arrays ahead of
// its calls? Only when the gate would let it call a command that takes bytes.
bool may_upload(const std::string& label, std::optional<platform::PageClass> page);

// The three-flag rule: the marker may go only when no lock, no open test and no guarded launch.
bool marker_may_be_cleared();

[[noreturn]] void exit_app(platform::App& app);
void log_to_terminal(const std::string& msg);

}  // namespace shell
