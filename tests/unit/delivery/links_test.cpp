// The files of the data folder are replaced, never written through a link that
// someone planted under their names, and stay private to the user.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "delivery/commands.h"
#include "guard/guard.h"
#include "temp_home.h"

namespace {

using namespace delivery_test;

std::optional<std::string> no_machine_id() { return std::nullopt; }

class PlantedLinks : public TempHome {};

TEST_F(PlantedLinks, DataFolderWritersReplaceTheLink) {
  const fs::path data = *paths.app_data;
  struct Case {
    fs::path file;
    std::function<void()> write;
  } cases[] = {
      // First: the recovery save below makes the identifier too.
      {data / "device_id.txt", [&] { delivery::get_or_create_device_id(paths, no_machine_id); }},
      {data / "recovery.json", [&] { ASSERT_TRUE(delivery::save_recovery(paths, "svar", no_machine_id).ok()); }},
      {data / "resources" / "r.bin", [&] { ASSERT_TRUE(delivery::save_resource(paths, "r.bin", {1, 2}).ok()); }},
      {data / "test-in-progress", [&] { guard::set(paths, "begin_lockdown"); }},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.file.parent_path());
    const fs::path victim = root / ("victim-of-" + c.file.filename().string());
    fs::create_symlink(victim, c.file);
    testing::internal::CaptureStdout();
    c.write();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << c.file << " was written through the link";
    struct stat st {};
    ASSERT_EQ(::lstat(c.file.c_str(), &st), 0) << c.file;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.file;
  }
  EXPECT_EQ(names_in(data), (std::vector<std::string>{"device_id.txt", "recovery.json", "resources", "test-in-progress"}));
}

// The resource store reads and writes only inside its own folder: a link planted
// at a resource's name or in place of the folder leads nowhere.
TEST_F(PlantedLinks, TheResourceStoreNeverGoesThroughALink) {
  const fs::path data = *paths.app_data;
  const fs::path folder = data / "resources";
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  spit(elsewhere / "secret", "not the page's");
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link at the resource's name", [&] { fs::create_symlink(elsewhere / "secret", folder / "r.bin"); }},
      {"the folder a link", [&] {
         fs::remove_all(folder);
         fs::create_directory_symlink(elsewhere, folder);
         fs::copy_file(elsewhere / "secret", elsewhere / "r.bin");
       }},
      // Opening a pipe for reading would wait for a writer, and hold the shell with it.
      {"a pipe at the resource's name", [&] { ASSERT_EQ(::mkfifo((folder / "r.bin").c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::remove(elsewhere / "r.bin");
    fs::create_directories(folder);
    c.plant();
    const auto loaded = delivery::load_resource(paths, "r.bin");
    EXPECT_FALSE(loaded.ok()) << "read through the link";
    testing::internal::CaptureStdout();
    (void)delivery::save_resource(paths, "r.bin", {1, 2});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(slurp(elsewhere / "secret"), "not the page's");
    EXPECT_EQ(names_in(elsewhere).size(), fs::exists(elsewhere / "r.bin") ? 2u : 1u);
    if (fs::exists(elsewhere / "r.bin")) EXPECT_EQ(slurp(elsewhere / "r.bin"), "not the page's");
  }
  // The store itself still works once the folder is its own again.
  fs::remove_all(folder);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(delivery::save_resource(paths, "r.bin", {1, 2}).ok());
  testing::internal::GetCapturedStdout();
  const auto loaded = delivery::load_resource(paths, "r.bin");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, (delivery::Bytes{1, 2}));
}

}  // namespace
