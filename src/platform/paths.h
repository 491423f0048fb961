// The path service: application data, configuration and resource folders named
// by the bundle identifier, and the user's Documents, Downloads, home and temp folders.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

namespace fs = std::filesystem;

// A folder the platform does not know is absent; callers answer "unknown path".
struct Paths {
  std::optional<fs::path> app_data;
  std::optional<fs::path> app_config;
  std::optional<fs::path> resources;
  std::optional<fs::path> documents;
  std::optional<fs::path> downloads;
  std::optional<fs::path> home;
  fs::path temp;

  using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

  // XDG rules on Linux: XDG_DATA_HOME / XDG_CONFIG_HOME (else ~/.local/share,
  // ~/.config) joined with the bundle identifier; Documents and Downloads from
  // user-dirs.dirs, else $HOME/Documents and $HOME/Downloads.
  static Paths detect(const std::string& bundle_id, std::optional<fs::path> resources,
                      const EnvLookup& env);
  static Paths detect(const std::string& bundle_id, std::optional<fs::path> resources);
};

inline constexpr const char* kUnknownPath = "unknown path";

}  // namespace platform
