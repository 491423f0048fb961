/*
 * Works out the application's folders from environment values passed in through a lookup function,
 * following XDG rules, and reads Documents and Downloads from user-dirs.dirs. The overload without
 * a lookup reads the process environment.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <fstream>

namespace platform {
namespace {

// Reads KEY="value" from user-dirs.dirs; "$HOME" at the start is expanded.
std::optional<fs::path> user_dir(const fs::path& config_home, const fs::path& home, const std::string& key) {
  // A missing or unreadable file yields no lines, and so no result.
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    // Only lines that begin with the key followed by "=" are considered.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // For example "$HOME/Docs" leaves "/Docs", which becomes the relative "Docs" under home.
    if (v.rfind("$HOME", 0) == 0) return home / fs::path(v.substr(5)).relative_path();
    // A value that is neither $HOME-based nor absolute is skipped, and the search goes on to later
    // lines.
    if (!v.empty() && v.front() == '/') return fs::path(v);
  }
  return std::nullopt;
}

}  // namespace

Paths Paths::detect(const std::string& bundle_id, std::optional<fs::path> resources, const EnvLookup& env) {
  Paths p;
  p.resources = std::move(resources);
  // An empty variable counts as unset.
  const auto nonempty = [&](const std::string& k) -> std::optional<std::string> {
    auto v = env(k);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  const auto home = nonempty("HOME");
  if (home) p.home = fs::path(*home);
  const auto tmp = nonempty("TMPDIR");
  p.temp = tmp ? fs::path(*tmp) : fs::path("/tmp");

  std::optional<fs::path> data_home, config_home;
  // A relative XDG value is ignored in favour of the default under home.
  if (auto v = nonempty("XDG_DATA_HOME"); v && fs::path(*v).is_absolute())
    data_home = fs::path(*v);
  else if (p.home)
    data_home = *p.home / ".local" / "share";
  if (auto v = nonempty("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute())
    config_home = fs::path(*v);
  else if (p.home)
    config_home = *p.home / ".config";
  if (data_home) p.app_data = *data_home / bundle_id;
  if (config_home) p.app_config = *config_home / bundle_id;

  // Without a home folder, documents and downloads stay absent.
  if (p.home) {
    const fs::path cfg = config_home ? *config_home : *p.home / ".config";
    p.documents = user_dir(cfg, *p.home, "XDG_DOCUMENTS_DIR").value_or(*p.home / "Documents");
    p.downloads = user_dir(cfg, *p.home, "XDG_DOWNLOAD_DIR").value_or(*p.home / "Downloads");
  }
  return p;
}

Paths Paths::detect(const std::string& bundle_id, std::optional<fs::path> resources) {
  return detect(bundle_id, std::move(resources), [](const std::string& k) -> std::optional<std::string> {
    const char* v = std::getenv(k.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace platform
