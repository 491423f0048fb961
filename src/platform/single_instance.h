// One running shell per user: the first launch owns the application's name on
// the session bus; a later launch hands its links to that one and ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::single_instance {

enum class Role {
  Primary,      // this process is the one instance and receives later launches' links
  HandedOver,   // another instance runs and has been given this launch's links
  Unavailable,  // no session bus (or no name): this process runs on its own
};

struct Outcome {
  Role role = Role::Unavailable;
  std::string detail;  // why, for the log
};

// Claims the name `app_id`. `links` are this launch's links; a process that is
// not the first hands them over (or, with none, just knocks). `wait_for_name`
// gives an instance that is ending (a restart or a hand-over between copies)
// up to ten seconds to let go of the name before this one takes it. While
// this process is the primary, `on_links` gets each later launch's links on
// the main loop (an empty list for a launch that had none).
// Any link in `args`: an argument that begins with scheme ":" (the scheme in any letter case).
std::vector<std::string> links_in(const std::vector<std::string>& args, const std::string& scheme);

// Set for the process a restart starts, so that it waits for this one's name.
inline constexpr const char* kRestartedEnv = "OSTRELIN_PLATFORM_RESTARTED";

Outcome claim(const std::string& app_id, const std::vector<std::string>& links, bool wait_for_name,
              std::function<void(std::vector<std::string>)> on_links);

}  // namespace platform::single_instance
