// The application bundle on Linux: a folder "<name>.app" holding
// Contents/Info.plist (version, executable name), Contents/MacOS/<binary> and
// Contents/Resources (fonts and other resources), found from the executable's own path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::bundle {

inline constexpr std::string_view kExecutableMarker = ".app/Contents/MacOS/";

// The bundle that holds an executable: the path up to and including the ".app"
// of the first ".app/Contents/MacOS/" in it; none outside a bundle.
std::optional<std::string> root_of(std::string_view executable_path);

std::filesystem::path info_plist(const std::filesystem::path& bundle);
std::filesystem::path resources(const std::filesystem::path& bundle);
std::filesystem::path executable(const std::filesystem::path& bundle, std::string_view name);

// The string under `key` at the top level of a property list (XML or binary);
// none when the file is missing or unreadable, does not parse, its top level is
// not a dictionary, or the key is absent or holds another type.
std::optional<std::string> plist_string(const std::filesystem::path& plist, const char* key);
std::optional<std::string> plist_string_of(std::string_view bytes, const char* key);

// The bundle's CFBundleShortVersionString.
std::optional<std::string> short_version(const std::filesystem::path& bundle);
// The bundle's binary: Contents/MacOS/ and its CFBundleExecutable, or `fallback`
// when the property list names none (or names something that is not a plain file name).
std::filesystem::path binary(const std::filesystem::path& bundle, std::string_view fallback);

// The bundle the running executable lies in.
std::optional<std::filesystem::path> running();

// Whether the program at `peer_exe` (a path, or a process's /proc/<pid>/exe,
// which still names a replaced binary) is a copy of this application: the very
// file `own_exe`, or the binary that a bundle of the identifier `app_id` names.
bool is_copy_of_this_application(const std::filesystem::path& peer_exe, const std::filesystem::path& own_exe,
                                 std::string_view app_id);

}  // namespace platform::bundle
