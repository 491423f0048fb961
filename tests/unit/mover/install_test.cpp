// Installing a copy through the staging folder, the swap and its failures, and
// starting an installed copy with the hand-over arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mover/install.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first and keeps the default mode.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sorted, so comparisons do not depend on the order in which the directory lists its entries.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The folder name holds the pid and the test name, so tests never share a folder. remove_all
// clears one left by an earlier crashed run.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mover_install_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    source_ = root_ / "Downloads" / "X.app";
    write(source_ / "Contents/MacOS/bin", "#!/bin/sh\n");
    fs::permissions(source_ / "Contents/MacOS/bin", fs::perms(0755));
    write(source_ / "Contents/Info.plist", "new");
    fs::create_symlink("MacOS/bin", source_ / "Contents/link");
    // Two download-origin marks and one unrelated attribute are set. Only the origin and referrer
    // marks are expected to vanish in the copy.
    const char url[] = "https://downloads.example/X.tar";
    ::setxattr((source_ / "Contents/MacOS/bin").c_str(), "user.xdg.origin.url", url, sizeof url - 1, 0);
    ::setxattr(source_.c_str(), "user.xdg.referrer.url", url, sizeof url - 1, 0);
    ::setxattr(source_.c_str(), "user.other", "keep", 4, 0);
    folder_ = root_ / "Applications";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, source_, folder_;
};

TEST_F(Install, FirstInstallCopiesModesAndLinksWithoutTheQuarantineMark) {
  // install_copy creates the target folder and returns the installed path as a string.
  auto r = mover::install_copy(source_, folder_, "Ostrelin.app");
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path target = folder_ / "Ostrelin.app";
  EXPECT_EQ(r.value(), target.string());
  // Only the target remains, so no staging or old-copy folder survived.
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"Ostrelin.app"});
  EXPECT_EQ(read(target / "Contents/Info.plist"), "new");
  EXPECT_EQ(fs::status(target / "Contents/MacOS/bin").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(fs::is_symlink(target / "Contents/link"));
  char buf[64];
  EXPECT_LT(::getxattr((target / "Contents/MacOS/bin").c_str(), "user.xdg.origin.url", buf, sizeof buf), 0);
  EXPECT_LT(::getxattr(target.c_str(), "user.xdg.referrer.url", buf, sizeof buf), 0);
  // The unrelated attribute is kept; 4 is the length of its value "keep".
  EXPECT_EQ(::getxattr(target.c_str(), "user.other", buf, sizeof buf), 4);
  EXPECT_EQ(read(source_ / "Contents/Info.plist"), "new") << "the source stays as it was";
}

// The old copy is replaced as a whole, so a file found only in it disappears.
TEST_F(Install, OverAnOlderCopyAndItsLeftovers) {
  write(folder_ / "Ostrelin.app/Contents/Info.plist", "old");
  write(folder_ / "Ostrelin.app/Contents/only-in-old", "x");
  // Leftovers of earlier attempts, of any process, go; look-alikes stay.
  write(folder_ / ".Ostrelin.app.moving-123/Contents/x", "x");
  write(folder_ / ".Ostrelin.app.old-9/Contents/x", "x");
  write(folder_ / ".Ostrelin.app.old-7", "a plain file");
  write(folder_ / "x.Ostrelin.app.moving-1", "x");
  write(folder_ / ".Ostrelin.app.movingx", "x");
  write(folder_ / "Ostrelin.app.old-1", "x");
  write(folder_ / ".Other.app.moving-1", "x");

  auto r = mover::install_copy(source_, folder_, "Ostrelin.app");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read(folder_ / "Ostrelin.app/Contents/Info.plist"), "new");
  EXPECT_FALSE(fs::exists(folder_ / "Ostrelin.app/Contents/only-in-old"));
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{".Ostrelin.app.movingx", ".Other.app.moving-1",
                                                          "Ostrelin.app", "Ostrelin.app.old-1",
                                                          "x.Ostrelin.app.moving-1"}));
}

TEST_F(Install, CopyAndFolderFailuresAreReported) {
  auto missing = mover::install_copy(root_ / "nowhere.app", folder_, "Ostrelin.app");
  ASSERT_FALSE(missing.ok());
  // A failed copy reports "/bin/cp failed: " with the source in the text, and leaves no target
  // behind.
  EXPECT_EQ(missing.error().rfind("/bin/cp failed: ", 0), 0u) << missing.error();
  EXPECT_NE(missing.error().find("nowhere.app"), std::string::npos) << missing.error();
  EXPECT_FALSE(fs::exists(folder_ / "Ostrelin.app"));

  write(root_ / "plain", "x");
  auto no_folder = mover::install_copy(source_, root_ / "plain" / "Applications", "Ostrelin.app");
  ASSERT_FALSE(no_folder.ok());
  // When a plain file sits where a parent folder must be, creating the folder fails with the
  // system's message.
  EXPECT_EQ(no_folder.error(), "create " + (root_ / "plain" / "Applications").string() + ": Not a directory");
}

// The swap's renames, failing where a case says so.
struct SwapCase {
  const char* name;
  // Whether the target already holds an old copy before the swap.
  bool existing;
  int exchange_error;   // 0: the exchange works
  int set_aside_error;  // target -> old copy
  int place_error;      // staging -> target
  int restore_error;    // old copy -> target
  std::string error;    // empty: success
  const char* target_holds;  // "new", "old" or nullptr (absent)
  // Names left in the folder afterwards, sorted.
  std::vector<std::string> left;
};

// Reading the cases: an atomic exchange is tried first. If it is refused, the old copy is set
// aside, the new one is renamed in, and the old one is removed. A failed set-aside keeps the old
// copy and drops staging. A failed placement renames the old copy back. Only when the restore also
// fails are both renamed folders left and both errors joined with "; and".
TEST_F(Install, SwapIntoPlaceAndItsFailures) {
  const SwapCase cases[] = {
      {"no copy yet", false, 0, 0, 0, 0, "", "new", {"X.app"}},
      {"exchange in one step", true, 0, 0, 0, 0, "", "new", {"X.app"}},
      {"set aside where the exchange is refused", true, EINVAL, 0, 0, 0, "", "new", {"X.app"}},
      {"old copy cannot be set aside", true, EINVAL, EACCES, 0, 0, "set aside the old copy: Permission denied", "old",
       {"X.app"}},
      {"new copy cannot take its place; old one restored", true, EINVAL, 0, EXDEV, 0,
       "rename into place: Invalid cross-device link", "old", {"X.app"}},
      {"neither the new copy nor the restore", true, EINVAL, 0, EXDEV, EIO,
       "rename into place: Invalid cross-device link; and could not restore the old copy: Input/output error", nullptr,
       {".X.app.moving-1", ".X.app.old-1"}},
      {"no copy yet, and the rename fails", false, 0, 0, ENOSPC, 0, "rename into place: No space left on device",
       nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / "swap";
    fs::remove_all(dir);
    // Pid 1 fixes the staging and old-copy names to ".X.app.moving-1" and ".X.app.old-1".
    const auto n = mover::install_names(dir, "X.app", 1);
    write(n.staging / "v", "new");
    if (c.existing) write(n.target / "v", "old");
    // The ops wrap the real ones: only the rename named by its from/to pair fails, and all other
    // calls reach the filesystem.
    const auto real = mover::system_rename_ops();
    mover::RenameOps ops;
    ops.exchange = [&](const fs::path& a, const fs::path& b) { return c.exchange_error ? c.exchange_error : real.exchange(a, b); };
    ops.rename = [&](const fs::path& from, const fs::path& to) {
      if (from == n.target && to == n.old_copy && c.set_aside_error) return c.set_aside_error;
      if (from == n.staging && to == n.target && c.place_error) return c.place_error;
      if (from == n.old_copy && to == n.target && c.restore_error) return c.restore_error;
      return real.rename(from, to);
    };
    auto r = mover::swap_into_place(n, ops);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error);
    if (c.target_holds)
      EXPECT_EQ(read(n.target / "v"), c.target_holds);
    else
      EXPECT_FALSE(fs::exists(n.target));
    EXPECT_EQ(names_in(dir), c.left);
  }
}

// A pid is read only from ".<name>.moving-<digits>", optionally followed by ".download", or from
// ".<name>.old-<digits>".
TEST(Leftovers, NamesAndTheProcessTheyBelongTo) {
  const struct {
    const char* entry;
    std::optional<long> pid;
  } cases[] = {
      {".X.app.moving-123", 123},
      {".X.app.moving-123.download", 123},
      {".X.app.old-7", 7},
      {".X.app.old-7.download", std::nullopt},  // only a staging folder has a download beside it
      {".X.app.moving-", std::nullopt},
      {".X.app.moving-12a", std::nullopt},
      {".X.app.moving-1234567890", std::nullopt},
      {"X.app", std::nullopt},
      {".Y.app.old-7", std::nullopt},
      {".X.app.oldish-7", std::nullopt},
  };
  // The digits must be present, all digits, and shorter than ten.
  for (const auto& c : cases) EXPECT_EQ(mover::leftover_pid(c.entry, "X.app"), c.pid) << c.entry;
}

TEST_F(Install, SweepRemovesOnlyTheLeftoversOfEndedProcesses) {
  for (const char* n : {".Ostrelin.app.old-11", ".Ostrelin.app.moving-12", ".Ostrelin.app.moving-12.download",
                        ".Ostrelin.app.moving-13", ".Other.app.old-11", "Ostrelin.app"})
    write(folder_ / n / "f", "x");
  // The predicate says which pids still run. Pid 13 runs, so its staging folder stays, while pids
  // 11 and 12 lose three entries between them, counting the .download.
  const auto swept = mover::sweep_leftovers(folder_, "Ostrelin.app", [](long pid) { return pid == 13; });
  EXPECT_EQ(names_in(folder_),
            (std::vector<std::string>{".Ostrelin.app.moving-13", ".Other.app.old-11", "Ostrelin.app"}));
  EXPECT_EQ(swept.removed.size(), 3u);
  EXPECT_TRUE(swept.failed.empty());
  // Our own pid runs, and 999999999 is taken as ended.
  EXPECT_TRUE(mover::process_runs(::getpid()));
  EXPECT_FALSE(mover::process_runs(999999999));
}

TEST(Launch, ArgumentsLinksAndEnvironment) {
  // The links come first, then the moved flag, then the eject argument only when a mount point is
  // given.
  EXPECT_EQ(mover::launch_arguments({"lumeravik://elev?code=A", "lumeravik://b"}, "/media/p/Disk"),
            (std::vector<std::string>{"lumeravik://elev?code=A", "lumeravik://b", "--ostrelin-moved",
                                      "--ostrelin-eject=/media/p/Disk"}));
  EXPECT_EQ(mover::launch_arguments({}, std::nullopt), std::vector<std::string>{"--ostrelin-moved"});
  // The links as received, in any letter case, are passed on in the form the URL parser writes them.
  EXPECT_EQ(mover::arrived_links({"lumeravik://x", "/bin", "lumeravik://elev?code=AB", "https://x", "LUMERAVIK://elev?kode=ab",
                                  "lumeravik:/z", "lumeravik:elev", "lumeravik://", "lumeravik://%zz bad"}),
            (std::vector<std::string>{"lumeravik://x", "lumeravik://elev?code=AB", "lumeravik://elev?kode=ab",
                                      "lumeravik://"}))
      << "a text that is no URL is left out";

  const fs::path root = fs::temp_directory_path() / ("mover_launch_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path bundle = root / "Y.app";
  const fs::path record = root / "record";
  write(bundle / "Contents/Info.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>named</string>"
        "</dict></plist>");
  // The script writes to a .tmp file and renames it, so the polling below never reads a
  // half-written record.
  write(bundle / "Contents/MacOS/named",
        "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > '" + record.string() + ".tmp'\n"
        "echo \"skip=${OSTRELIN_SKIP_MOVE-unset}${OSTRELIN_SKIP_UPDATE-unset} keep=$MOVER_KEEP\" >> '" +
            record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
  fs::permissions(bundle / "Contents/MacOS/named", fs::perms(0755));
  ::setenv("OSTRELIN_SKIP_MOVE", "1", 1);
  ::setenv("OSTRELIN_SKIP_UPDATE", "1", 1);
  ::setenv("MOVER_KEEP", "yes", 1);
  auto st = mover::launch(bundle, {"lumeravik://elev?code=A"}, "/media/p/Disk", true);
  ::unsetenv("OSTRELIN_SKIP_MOVE");
  ::unsetenv("OSTRELIN_SKIP_UPDATE");
  ::unsetenv("MOVER_KEEP");
  ASSERT_TRUE(st.ok()) << st.error();
  // Waits up to 200 × 25 ms = 5 s for the record to appear.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(read(record), (bundle / "Contents/MacOS/named").string() +
                              "\nlumeravik://elev?code=A\n--ostrelin-moved\n--ostrelin-eject=/media/p/Disk\n"
                              "skip=unsetunset keep=yes\n");

  auto missing = mover::launch(root / "Missing.app", {}, std::nullopt, false);
  ASSERT_FALSE(missing.ok());
  // Without an Info.plist, the error names the binary by the default executable name, followed by
  // the system's message.
  EXPECT_EQ(missing.error(), (root / "Missing.app/Contents/MacOS/ostrelin-lumeravik").string() +
                                 ": No such file or directory");
  fs::remove_all(root);
}

}  // namespace
