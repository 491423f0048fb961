// This process and the programs it starts: the executable's own path, the
// command line it was started with, and starting a program by path (a hand-over
// to another copy, a restart).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace platform {

// Canonical path of the running executable, resolved at the first call and then
// kept. Resolve it before anything may replace the bundle: after an update has
// swapped the bundle, this path names the new binary, while /proc/self/exe still
// names the old, deleted file.
const std::optional<std::filesystem::path>& executable_path();

// The arguments this process was started with, the program first; arguments
// that are not valid UTF-8 are left out (none of them can be a flag of ours).
std::vector<std::string> command_line();

// Starts `program` with `args` (argv[0] is the program path) and returns once it
// runs; a program that cannot be executed is an error with the system's text.
// Standard input is the null device; standard output and error are this
// process's; the environment is this process's without the variables in `unset`.
// Nobody waits for the program: it outlives this process.
// `pid`, when given, receives the new process's id.
common::Status spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& unset = {}, int* pid = nullptr);

}  // namespace platform
