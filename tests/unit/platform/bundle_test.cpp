// Which programs count as a copy of this application: the test a launch makes of
// the process that holds the single-instance name before it hands its links over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/bundle.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  // Creates the missing parent folders first; the temporary stream replaces any earlier content.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A minimal Info.plist holding only the identifier and the name of the executable.
std::string plist(const std::string& id, const std::string& exe) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + id +
         "</string><key>CFBundleExecutable</key><string>" + exe + "</string></dict></plist>";
}

TEST(Bundle, ACopyOfThisApplicationIsItsOwnFileOrTheBinaryOfABundleOfItsIdentifier) {
  // The process id in the name keeps concurrent runs apart, and the removal clears anything a
  // failed earlier run left behind.
  const fs::path root = fs::temp_directory_path() / ("bundle_copy_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path own = root / "own" / "ostrelin-lumeravik";
  write(own, "binary");
  // A hard link is the same file under another name, so it must count as this application.
  fs::create_hard_link(own, root / "own-link");
  const fs::path copy = root / "Other place" / "X.app";
  write(copy / "Contents/Info.plist", plist("com.ostrelin.lumeravik", "ostrelin-lumeravik"));
  write(copy / "Contents/MacOS/ostrelin-lumeravik", "another build");
  // Same bundle, but not the executable its Info.plist names.
  write(copy / "Contents/MacOS/helper", "not the bundle's program");
  const fs::path foreign = root / "Foreign.app";
  // The executable name matches, but the bundle declares another identifier.
  write(foreign / "Contents/Info.plist", plist("org.example.other", "ostrelin-lumeravik"));
  write(foreign / "Contents/MacOS/ostrelin-lumeravik", "same name, other application");
  write(root / "python3", "an interpreter");
  fs::create_symlink(copy / "Contents/MacOS/ostrelin-lumeravik", root / "exe-link");

  const struct {
    fs::path peer;
    bool ours;
  } cases[] = {
      {own, true},
      {root / "own-link", true},  // the same file under another name
      {copy / "Contents/MacOS/ostrelin-lumeravik", true},
      {root / "exe-link", true},  // as /proc/<pid>/exe names it
      {copy / "Contents/MacOS/helper", false},
      {foreign / "Contents/MacOS/ostrelin-lumeravik", false},
      {root / "python3", false},
      {root / "missing", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::bundle::is_copy_of_this_application(c.peer, own, "com.ostrelin.lumeravik"), c.ours)
        << c.peer;
  // Cleanup; no assertion in the loop stops the test before it.
  fs::remove_all(root);
}

}  // namespace
