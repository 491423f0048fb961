/*
 * Reads this process's executable path and arguments from /proc and starts other programs with
 * posix_spawn.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "common/files.h"
#include "common/text.h"

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

const std::optional<fs::path>& executable_path() {
  // The static is initialised once, on the first call, even when several threads call at the same
  // time.
  static const std::optional<fs::path> path = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path p = fs::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
  }();
  return path;
}

std::vector<std::string> command_line() {
  std::string raw;
  std::vector<std::string> out;
  // A nonzero result means the file could not be read, which gives an empty list.
  if (common::read_whole_file("/proc/self/cmdline", raw) != 0) return out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    // The last argument may lack a trailing NUL; it then runs to the end of the data.
    if (end == std::string::npos) end = raw.size();
    std::string arg = raw.substr(start, end - start);
    if (common::is_valid_utf8(arg)) out.push_back(std::move(arg));
    start = end + 1;
  }
  return out;
}

common::Status spawn_program(const fs::path& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& unset, int* pid_out) {
  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_store, which must live until posix_spawn has returned.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool drop = false;
    for (const auto& name : unset)
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
        drop = true;
    if (!drop) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Descriptors of this process (web views, pipes of other children) stay here.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the program path is used exactly as given.
  const int rc = posix_spawn(&pid, argv_store[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns an error number instead of setting errno.
  if (rc != 0) return common::err(common::errno_text(rc));
  if (pid_out) *pid_out = pid;
  return common::ok_status();
}

}  // namespace platform
