// The user's desktop entry for the copy that runs: the handler of lumeravik://
// links in the user's own applications folder, kept pointing at the installed
// copy so that a link never starts an older or a moved-away copy first. Exec
// names a small launcher whose path has no spaces, because xdg-open without a
// desktop environment splits Exec at them (the bundle's name has some).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/paths.h"

namespace mover::desktop_entry {

struct Places {
  std::filesystem::path launcher;  // ~/.local/bin/ostrelin-lumeravik
  std::filesystem::path entry;     // <data home>/applications/com.ostrelin.lumeravik.desktop
};
// The user's places, from the home folder and the XDG data folder that holds the
// application data folder; none without a home folder.
std::optional<Places> user_places(const platform::Paths& paths);

// A path as one argument of Exec: as it is when it holds only letters, digits and
// "/._+-", otherwise in double quotes with the format's escapes. None for a path
// with a control character, which no entry can carry.
std::optional<std::string> exec_argument(std::string_view path);
// The launcher: a shell script that execs the binary by its full path, so the
// started copy's command line is its own binary's path.
std::string launcher_script(std::string_view binary);
// The entry, filled in from the template the install uses too. None when a path
// cannot be written into it.
std::optional<std::string> entry_text(std::string_view launcher, std::string_view icon);

// Writes the launcher and the entry for the bundle where they differ from what
// the files hold (each under a temporary name, then renamed). True when anything
// was written.
common::Result<bool> point_at(const std::filesystem::path& bundle, const Places& places);

// At the launch of an installed copy: point_at, then refresh the desktop
// database of the user's applications folder when the entry changed. Logged;
// never fails the launch.
void keep_pointing_at(const std::filesystem::path& bundle, const Places& places);

}  // namespace mover::desktop_entry
