// Every external tool of the relocation runs bounded: a time limit, a kill at
// the limit, and both output pipes drained by their own threads so that a chatty
// tool never blocks. Also the process list and the background eject of a volume.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mover {

struct Command {
  std::string program;  // an absolute path; it is not looked up in PATH
  std::vector<std::string> args;
  // The child's whole environment ("NAME=value"); none inherits this process's.
  std::optional<std::vector<std::string>> env;
};

// The tool's standard output as text (lossy UTF-8, untrimmed), or one of:
// "{name}: {system error}" (cannot start, or polling the child failed: the child
// is then killed and reaped), "{name} timed out after {s} s", "{name} failed: {stderr trimmed}".
common::Result<std::string> run_command_bounded(Command command, std::string_view name, std::chrono::milliseconds limit);

// Reads a pipe to its end and hands the bytes over once; the drain thread's body.
void drain_pipe(int fd, std::function<void(std::string)> deliver);

// One line per process holding its full command line; empty when ps fails.
std::string ps_snapshot();

// The device a volume is mounted from, when `mount` is the mount point of a
// block device in the mount table text (the format of /proc/self/mountinfo).
std::optional<std::string> mount_device(std::string_view mountinfo, std::string_view mount);
bool mount_is_disk_image(std::string_view mountinfo, std::string_view mount);

// How the eject reaches the system; replaceable in tests.
struct EjectTools {
  std::function<std::string()> mount_table;  // empty text when unreadable
  std::function<common::Result<std::string>(Command, std::string_view, std::chrono::milliseconds)> run;
  std::function<void(std::chrono::milliseconds)> sleep;
  bool udisks = false;  // udisksctl is there to unmount without root
};
EjectTools system_eject_tools();

// The body of the eject thread: at most ten attempts, one second apart, to
// unmount (and power off) the volume; ends when it is no longer mounted.
void eject_volume(const std::string& mount, const EjectTools& tools);
// Starts eject_volume on a plain thread and returns at once.
void eject_later(std::string mount);

}  // namespace mover
