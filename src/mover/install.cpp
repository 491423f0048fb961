/*
 * Installs a copy of the bundle into an applications folder and starts the installed copy.
 * install_copy creates the folder, removes this product's hidden staging and set-aside entries,
 * copies the bundle with cp -a to a staging name carrying this process's pid, strips the
 * quarantine attributes and syncs. swap_into_place then puts the copy at the target name,
 * atomically when the old and new copies can be exchanged, otherwise by renames with a restore on
 * failure. sweep_leftovers removes only leftovers whose pid no longer runs. launch and
 * hand_over_to start the installed binary with the links, the moved flag and an optional eject
 * argument.
 */
#include "mover/install.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "common/url.h"
#include "config/deployment.h"
#include "mover/children.h"
#include "mover/decide.h"
#include "platform/bundle.h"
#include "platform/places.h"
#include "platform/process.h"

namespace mover {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string error_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Errors are ignored; a tree that cannot be removed is left behind.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// A symlink counts only when its target exists; a dangling link or a status error counts as
// absent.
bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

}  // namespace

// Folder "/opt", name "A.app", pid 42 give /opt/A.app, /opt/.A.app.moving-42 and
// /opt/.A.app.old-42.
InstallNames install_names(const fs::path& folder, std::string_view name, long pid) {
  const std::string n(name), p = std::to_string(pid);
  return {folder / n, folder / ("." + n + ".moving-" + p), folder / ("." + n + ".old-" + p)};
}

// Removes every staging and set-aside entry whatever pid it carries. The paths are collected first
// so that deleting does not disturb the directory iteration, and a listing error simply ends the
// scan.
void remove_leftovers(const fs::path& folder, std::string_view name) {
  const std::string moving = "." + std::string(name) + ".moving-";
  const std::string old = "." + std::string(name) + ".old-";
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  std::vector<fs::path> doomed;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string entry = common::utf8_lossy(it->path().filename().native());
    if (entry.rfind(moving, 0) == 0 || entry.rfind(old, 0) == 0) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) remove_tree(p);
}

// Accepts ".<name>.moving-<digits>", optionally followed by ".download", and
// ".<name>.old-<digits>". The limit of 1 to 9 digits keeps the value from overflowing a long.
// ".A.app.moving-42.download" gives 42, while ".A.app.old-" and ".A.app.old-4x" give none.
std::optional<long> leftover_pid(std::string_view entry, std::string_view name) {
  const std::string base = "." + std::string(name);
  if (entry.substr(0, base.size()) != base) return std::nullopt;
  std::string_view rest = entry.substr(base.size());
  bool moving = false;
  if (rest.starts_with(".moving-")) {
    moving = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with(".old-")) {
    rest.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  if (moving && rest.ends_with(".download")) rest.remove_suffix(9);
  if (rest.empty() || rest.size() > 9) return std::nullopt;
  long pid = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Signal 0 only checks that the process exists. Pids of 0 and below are refused because kill reads
// them as process groups.
bool process_runs(long pid) {
  if (pid <= 0) return false;
  // Another user's process answers EPERM: it runs all the same.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Entries whose pid still runs are kept, since they may belong to a live install. Each removal is
// reported as removed or as failed with its error message.
Swept sweep_leftovers(const fs::path& folder, std::string_view name, const std::function<bool(long pid)>& running) {
  Swept out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  std::vector<fs::path> doomed;
  for (; !ec && it != end; it.increment(ec)) {
    const auto pid = leftover_pid(common::utf8_lossy(it->path().filename().native()), name);
    if (pid && !running(*pid)) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) {
    std::error_code rm;
    fs::remove_all(p, rm);
    if (rm)
      out.failed.emplace_back(p.string(), rm.message());
    else
      out.removed.push_back(p.string());
  }
  return out;
}

// Both operations return 0 on success and the errno otherwise; RENAME_EXCHANGE swaps the two names
// atomically and needs both to exist.
RenameOps system_rename_ops() {
  RenameOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  ops.exchange = [](const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  return ops;
}

// When the exchange is unavailable or fails, the old copy is renamed aside, then the staging copy
// is renamed into place. If that fails, the old copy is renamed back, and an error from the
// restore is reported together with the first one. On success the result is the target path.
common::Result<std::string> swap_into_place(const InstallNames& n, const RenameOps& ops) {
  const bool existed = exists_following_links(n.target);
  if (existed && ops.exchange(n.staging, n.target) == 0) {
    // The old copy now sits at the staging name; no moment passed without a bundle in place.
    remove_tree(n.staging);
    return n.target.string();
  }
  if (existed) {
    if (const int e = ops.rename(n.target, n.old_copy); e != 0) {
      remove_tree(n.staging);
      return common::err("set aside the old copy: " + error_text(e));
    }
  }
  if (const int e1 = ops.rename(n.staging, n.target); e1 != 0) {
    if (existed) {
      if (const int e2 = ops.rename(n.old_copy, n.target); e2 != 0)
        return common::err("rename into place: " + error_text(e1) + "; and could not restore the old copy: " +
                           error_text(e2));
    }
    remove_tree(n.staging);
    return common::err("rename into place: " + error_text(e1));
  }
  if (existed) remove_tree(n.old_copy);
  return n.target.string();
}

// syncfs flushes the whole file system holding the folder, so the copied data is on disk before
// the rename publishes it; failures are ignored.
void sync_file_system(const fs::path& folder) {
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::syncfs(dir);
    ::close(dir);
  }
}

// lremovexattr acts on symlinks themselves, and the iterator does not follow directory links, so
// nothing outside the bundle is touched; every removal error is ignored.
void remove_quarantine(const fs::path& root) {
  const auto strip = [](const fs::path& p) {
    for (const char* attr : platform::places::kQuarantineAttributes) (void)::lremovexattr(p.c_str(), attr);
  };
  strip(root);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) strip(it->path());
}

common::Result<std::string> install_copy(const fs::path& source, const fs::path& folder, std::string_view name,
                                         const RenameOps& ops) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::err("create " + folder.string() + ": " + ec.message());
  remove_leftovers(folder, name);
  const InstallNames n = install_names(folder, name, static_cast<long>(::getpid()));
  // Clears a staging tree with this process's pid before copying into that name.
  remove_tree(n.staging);

  // "--" ends cp's options, so a source path starting with "-" is not read as one; the copy is
  // bounded at 90 seconds.
  auto copied = run_command_bounded({platform::places::kCopy, {"-a", "--", source.string(), n.staging.string()}, {}},
                                    platform::places::kCopy, 90s);
  if (!copied.ok()) return common::err(copied.error());
  remove_quarantine(n.staging);
  sync_file_system(folder);
  return swap_into_place(n, ops);
}

std::vector<std::string> launch_arguments(const std::vector<std::string>& links,
                                          const std::optional<std::string>& eject_mount) {
  std::vector<std::string> args = links;
  args.emplace_back(kMovedFlag);
  if (eject_mount) args.push_back(std::string(kEjectPrefix) + *eject_mount);
  return args;
}

common::Status launch(const fs::path& bundle, const std::vector<std::string>& links,
                      const std::optional<std::string>& eject_mount, bool /*new_instance*/) {
  const fs::path binary = platform::bundle::binary(bundle, config::kExecutableName);
  auto st = platform::spawn_program(binary, launch_arguments(links, eject_mount),
                                    {"OSTRELIN_SKIP_MOVE", "OSTRELIN_SKIP_UPDATE"});
  // The binary's path prefixes the error so the log says which copy failed to start.
  if (!st.ok()) return common::err(binary.string() + ": " + st.error());
  return st;
}

std::vector<std::string> arrived_links(const std::vector<std::string>& received) {
  std::vector<std::string> out;
  for (const auto& text : received) {
    const auto url = common::parse_url(text);
    if (!url) continue;
    std::string href = url->href();
    if (href.rfind(kDeepLinkPrefix, 0) == 0) out.push_back(std::move(href));
  }
  return out;
}

// The eject mount is captured by value into the argument builder, which turns the links handed to
// it into the same argument form launch uses.
common::Status hand_over_to(platform::App& app, const fs::path& bundle, const std::optional<std::string>& eject_mount,
                            std::function<void()> before_exit) {
  const fs::path binary = platform::bundle::binary(bundle, config::kExecutableName);
  return app.hand_over(
      binary,
      [eject_mount](const std::vector<std::string>& links) {
        return launch_arguments(arrived_links(links), eject_mount);
      },
      {"OSTRELIN_SKIP_MOVE", "OSTRELIN_SKIP_UPDATE"}, std::move(before_exit));
}

}  // namespace mover
