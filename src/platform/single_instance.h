// One running shell per user: the first launch owns the application's name on
// the session bus; a later launch hands its links to that one and ends. A copy
// that follows an ending one (a relocation hand-over, a restart) queues for the
// name, so that the name passes from the one to the other without a gap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::single_instance {

enum class Role {
  Primary,      // this process is the one instance and receives later launches' links
  HandedOver,   // another instance of this application runs and has taken this launch's links
  Unavailable,  // no session bus, or the name is held by a program that is not this application: on its own
};

struct Outcome {
  Role role = Role::Unavailable;
  std::string detail;  // why, for the log
};

// Any link in `args`: an argument that begins with scheme ":" (the scheme in any letter case).
std::vector<std::string> links_in(const std::vector<std::string>& args, const std::string& scheme);

// Set for the process a restart starts, so that it waits for this one's name.
inline constexpr const char* kRestartedEnv = "OSTRELIN_PLATFORM_RESTARTED";

// Claims the name `app_id`. `links` are this launch's links. When another
// process holds the name, it must be a copy of this application (judged by its
// executable, found from its process id on the bus); then this launch hands it
// the links (or, with none, just knocks) and counts as handed over only once
// that instance has answered. A holder that is not this application is logged
// by the caller from the detail, and this process runs on its own.
// `wait_for_name`: this process follows an ending instance (a restart or a
// hand-over between copies); it queues for the name for up to ten seconds.
// While this process is the primary, `on_links` gets each later launch's links
// on the main loop (an empty list for a launch that had none).
Outcome claim(const std::string& app_id, const std::vector<std::string>& links, bool wait_for_name,
              std::function<void(std::vector<std::string>)> on_links);

// What a launch that tried the hand-over before loading the shell saw go wrong:
// the holder it asked (a bus name; empty when none was asked) and its error.
struct Refusal {
  std::string owner;
  std::string error;
};

// A second launch's way to the running instance before anything but the bus is
// loaded: when a copy of this application holds the name (judged as claim
// judges it), hands it `links` as claim would. HandedOver once that instance
// has answered; otherwise Unavailable, with the holder that did not answer in
// `refused`. Nothing else is done: the launch then loads the shell, whose claim
// decides as ever.
Outcome hand_over_early(const std::string& app_id, const std::vector<std::string>& links, Refusal& refused);

// The early try's refusal: claim takes it as the answer of that holder, should
// it still hold the name, rather than asking it a second time.
void remember_refusal(Refusal refused);

// Every link this process received, in order: those it was started with, then
// those later launches handed over. Any thread.
std::vector<std::string> received_links();
// Only those later launches handed over.
std::vector<std::string> handed_over_links();

struct SuccessorSeen {
  bool seen = false;
  std::string detail;  // what was seen, or why not
};
// Waits at most `bound` for the process `pid` (a successor this one started) to
// be seen running: queued for this instance's name on the session bus, or,
// where this process holds no name, still running after a second. A successor
// that ends meanwhile is not seen.
SuccessorSeen watch_successor(pid_t pid, std::chrono::milliseconds bound);

// Sends what this process still has queued on the session bus (answers to
// hand-overs it took) before the process ends.
void flush_bus();

}  // namespace platform::single_instance
