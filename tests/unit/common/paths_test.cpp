#include "platform/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace fs = std::filesystem;

TEST(Paths, XdgFoldersAndUserDirs) {
  const fs::path home = fs::temp_directory_path() / ("paths-test-" + std::to_string(::getpid()));
  fs::create_directories(home / ".config");
  { std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumenter\"\n"; }
  std::map<std::string, std::string> env{{"HOME", home.string()}};
  auto lookup = [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto p = platform::Paths::detect("com.ostrelin.lumeravik", std::nullopt, lookup);
  EXPECT_EQ(*p.app_data, home / ".local/share/com.ostrelin.lumeravik");
  EXPECT_EQ(*p.app_config, home / ".config/com.ostrelin.lumeravik");
  EXPECT_EQ(*p.documents, home / "Dokumenter");
  EXPECT_EQ(*p.downloads, home / "Downloads");

  env["XDG_DATA_HOME"] = "/data";
  env["XDG_CONFIG_HOME"] = "relative/ignored";
  p = platform::Paths::detect("id", std::nullopt, lookup);
  EXPECT_EQ(*p.app_data, fs::path("/data/id"));
  EXPECT_EQ(*p.app_config, home / ".config/id");

  env.clear();
  p = platform::Paths::detect("id", std::nullopt, lookup);
  EXPECT_FALSE(p.app_data);
  EXPECT_FALSE(p.documents);
  EXPECT_FALSE(p.home);
  fs::remove_all(home);
}
