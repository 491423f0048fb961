// The relocation decision: where the running bundle lies, which installed copies
// exist, and whether this launch stays, moves itself or hands over. Pure functions
// but for the small probes at the end (writability, same copy, the failure line).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mover {

struct Location {
  enum class Kind { SystemApps, UserApps, DiskImage, Translocated, Other };
  Kind kind = Kind::Other;
  std::string mount;  // DiskImage only: the volume's mount point
  bool operator==(const Location&) const = default;
};

enum class InstallDir { System, User };

struct Existing {
  InstallDir dir = InstallDir::System;
  std::optional<std::string> version;  // CFBundleShortVersionString, absent when unreadable
  bool running = false;
  bool dir_writable = false;
  bool operator==(const Existing&) const = default;
};

struct Action {
  enum class Kind { Stay, StayAndLog, Redirect, Move };
  Kind kind = Kind::Stay;
  std::string reason;                   // StayAndLog
  InstallDir dir = InstallDir::System;  // Redirect, Move
  bool operator==(const Action&) const = default;
};

struct Situation {
  bool started_by_move = false;
  bool skip_move = false;
  Location location;
  std::string own_version;
  std::optional<Existing> existing;
  bool system_apps_writable = false;
};

// What a launch carries from the copy that handed over to it.
struct HandoverArgs {
  bool started_by_move = false;
  std::optional<std::string> eject_mount;
};

inline constexpr std::string_view kMovedFlag = "--ostrelin-moved";
inline constexpr std::string_view kEjectPrefix = "--ostrelin-eject=";
inline constexpr std::string_view kDeepLinkPrefix = "lumeravik://";

HandoverArgs parse_handover_args(const std::vector<std::string>& args);
// A mount point of a removable volume ("/media/<user>/<volume>" or
// "/run/media/<user>/<volume>", each name non-empty, without "/", not "." or "..");
// anything else is refused.
bool acceptable_mount(std::string_view mount);

// HOME made canonical (when possible), every trailing "/" removed.
std::string home_folder(const char* home_env);
Location classify(std::string_view bundle, std::string_view home, std::string_view system_apps);
// The product name trimmed and ".app" appended; the bundle's last component when the name is empty.
std::string target_name(std::string_view product_name, std::string_view bundle);
std::string folder_of(InstallDir dir, std::string_view home, std::string_view system_apps);

std::optional<std::vector<std::uint64_t>> version_parts(std::string_view text);
bool at_least(const std::optional<std::string>& a, std::string_view b);
bool is_running(std::string_view process_list, std::string_view bundle_path);

std::optional<Existing> choose_existing(const std::optional<Existing>& system, const std::optional<Existing>& user,
                                        std::string_view own_version);
Action decide(const Situation& s);

// The diagnostic rendering of the decision line.
std::string render(const Location& l);
std::string render(InstallDir d);
std::string render(const std::optional<Existing>& e);
std::string render(const Action& a);
std::string decision_line(const Situation& s, const Action& a);

// ---- small probes

// A new file can be created in the folder.
bool writable(const std::filesystem::path& folder);
// Both paths name the same bundle (canonically, else as written).
bool is_self(const std::filesystem::path& a, const std::filesystem::path& b);
// The failure line: to standard error, and with the local time to the debug log
// file whatever OSTRELIN_DEBUG says.
void log_failure(std::string_view message);

}  // namespace mover
