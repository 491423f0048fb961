// Installing a copy of the bundle into an Applications folder through a hidden
// staging folder, and starting an installed copy with the hand-over arguments.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/app.h"

namespace mover {

// Names inside the installation folder for the target name N and process id P.
struct InstallNames {
  std::filesystem::path target;    // folder/N
  std::filesystem::path staging;   // folder/.N.moving-P
  std::filesystem::path old_copy;  // folder/.N.old-P
};
InstallNames install_names(const std::filesystem::path& folder, std::string_view name, long pid);

// Removes what an earlier attempt of any process left: entries named ".N.moving-…" or ".N.old-…".
void remove_leftovers(const std::filesystem::path& folder, std::string_view name);

// The process id in the name of a leftover of the target name N (".N.moving-P",
// ".N.moving-P.download", ".N.old-P"); none for any other name.
std::optional<long> leftover_pid(std::string_view entry, std::string_view name);

struct Swept {
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> failed;  // path, why
};
// Removes what ended attempts left in `folder`: the leftovers whose process no
// longer runs (`running` answers for a process id). A move or an update under
// way keeps its own.
Swept sweep_leftovers(const std::filesystem::path& folder, std::string_view name,
                      const std::function<bool(long pid)>& running);
bool process_runs(long pid);

// The renames of a swap, as errno values (0 for success); replaceable in tests.
struct RenameOps {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Exchanges two paths in one step; fails (EINVAL) where the file system cannot.
  std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
};
RenameOps system_rename_ops();

// Puts the finished staging folder at the target. An existing copy is swapped
// out in one atomic exchange where the file system allows it, otherwise set aside
// under the old-copy name and restored when the new copy cannot take its place;
// either way the old copy is removed once the new one is in place. Answers the target path.
common::Result<std::string> swap_into_place(const InstallNames& names, const RenameOps& ops);

// Flushes the file system that holds `folder`, so that a bundle about to be
// swapped in is on the disk before it becomes the application.
void sync_file_system(const std::filesystem::path& folder);

// Strips the download-origin attributes (the quarantine mark) from a whole tree.
void remove_quarantine(const std::filesystem::path& root);

// Copies the bundle at `source` into `folder` under `name` (bounded copy, quarantine
// removed, swapped into place). Answers the installed path or an error text.
common::Result<std::string> install_copy(const std::filesystem::path& source, const std::filesystem::path& folder,
                                         std::string_view name, const RenameOps& ops = system_rename_ops());

// The started copy's arguments: the links in order, "--ostrelin-moved", and
// "--ostrelin-eject=" with the mount point when there is one.
std::vector<std::string> launch_arguments(const std::vector<std::string>& links,
                                          const std::optional<std::string>& eject_mount);
// Starts the bundle's binary with those arguments. The copy starts with this
// process's environment less the skip variables, which belong to this copy's
// restarts only. `new_instance` false asks for a running copy to take the links;
// until single instance forwards them, that too starts the binary.
common::Status launch(const std::filesystem::path& bundle, const std::vector<std::string>& links,
                      const std::optional<std::string>& eject_mount, bool new_instance);

// The deep links to pass on to another copy: of the links received so far (at
// launch and from later launches), each written as the URL parser serialises it,
// those that begin with "lumeravik://", in order.
std::vector<std::string> arrived_links(const std::vector<std::string>& received);

// Hands this process over to the bundle's binary, started with the links received
// so far and the hand-over arguments, and ends this process once the copy is seen
// running (after `before_exit`). Returns only when it was not: the error says why.
common::Status hand_over_to(platform::App& app, const std::filesystem::path& bundle,
                            const std::optional<std::string>& eject_mount, std::function<void()> before_exit);

}  // namespace mover
