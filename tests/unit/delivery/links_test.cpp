// The files of the data folder are replaced, never written through a link that
// someone planted under their names, and stay private to the user.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

}  // namespace
