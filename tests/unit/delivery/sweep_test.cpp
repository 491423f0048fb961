// The start-up sweep takes what the shell's own interrupted writes left and
// nothing else: not a user's file, not a link, not a folder, not another
// user's file, and in shared folders nothing another program may be writing now.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "delivery/commands.h"
#include "delivery/sweep.h"
#include "temp_home.h"

namespace {

using namespace delivery_test;
using std::chrono::system_clock;

class Sweep : public TempHome {
 protected:
  enum Age { Recent, Old };
  // Writes a one-byte file. With Old, its access and modification times are set to
  // kSharedFolderQuiet plus one minute before now, so the sweep treats it as quiet long enough.
  // With Recent, it keeps the current time.
  fs::path make(const fs::path& p, Age age = Old) {
    fs::create_directories(p.parent_path());
    spit(p, "x");
    if (age == Old) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                            (system_clock::now() - delivery::kSharedFolderQuiet - std::chrono::minutes(1))
                                .time_since_epoch())
                            .count();
      const struct timespec ts[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
    return p;
  }
  std::string sweep() {
    testing::internal::CaptureStdout();
    delivery::sweep_stale_temporaries(paths);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Sweep, RemovesOnlyTheShellsOwnTemporaries) {
  const fs::path docs = *paths.documents / "Ostrelin";
  const fs::path down = *paths.downloads;
  const fs::path data = *paths.app_data;
  const fs::path tmp = paths.temp;
  // 251 letters plus ".txt" make 255 characters. The case takes its temporary name from
  // copy_temp_name, so the sweep must recognize whatever that function makes of a name this long.
  const std::string long_copy = std::string(251, 'n') + ".txt";
  // Removed means a leading dot, a base name with no dot, and one of the shell's suffixes for its
  // folder; the renderer's form adds a second dot and a six-character tail. A five-character tail,
  // a dot inside the base name, a missing base name, a colon or a leading space keeps the file,
  // and so does a name without the leading dot.
  struct Case {
    fs::path path;
    bool removed;
  } cases[] = {
      // delivery: the DOCX and PDF temporaries, the last PDF set aside, the renderer's own
      {docs / ".A_B.docx.part", true},
      {docs / ".A_B.part.pdf", true},
      {docs / ".A_B.previous.pdf", true},
      {docs / "..A_B.part.pdf.Ab12Cd", true},
      {docs / ".Prøve-1_Zéz.docx.part", true},
      {docs / "A_B.docx", false},
      {docs / "A_B.pdf", false},
      {docs / ".notes.txt", false},
      {docs / ".A.B.docx.part", false},  // a dot is never in a base name
      {docs / ".docx.part", false},
      {docs / "..A_B.part.pdf.Ab12C", false},
      {docs / "..A_B.docx.part.Ab12Cd", false},
      // copies
      {down / ".c.txt.part", true},
      {down / delivery::copy_temp_name(long_copy), true},
      {down / "c.txt.part", false},  // another program's partial download
      {down / ".a:b.part", false},
      {down / ". c.txt.part", false},
      {down / ".part", false},
      // atomic writes in the data folder
      {data / ".ostrelin-0123456789.tmp", true},
      {data / "resources" / ".ostrelin-abcdefghij.tmp", true},
      {data / "recovery.json", false},
      {data / "device_id.txt", false},
      {data / "test-in-progress", false},
      {data / "resources" / "ostrelin-0123456789.tmp", false},
      {data / "resources" / "bilde.png", false},
      // conversion in the temporary folder
      {tmp / ".tmpAb12Cd.docx", true},
      {tmp / ".tmpAb12Cd.pdf", true},
      {tmp / "..tmpAb12Cd.pdf.Xy34Zw", true},
      {tmp / ".tmpAb12Cd.txt", false},
      {tmp / "tmpAb12Cd.docx", false},
      {tmp / ".tmpAb12C.docx", false},
  };
  for (const auto& c : cases) make(c.path);
  const std::string log = sweep();
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
  // Each removal is logged with the full path on its own line.
  EXPECT_NE(log.find("[Setup] stale temporary removed: " + (docs / ".A_B.part.pdf").string() + "\n"),
            std::string::npos)
      << log;
  // Kept files in the temp folder are cleared so TearDown's check that the folder is empty still
  // holds.
  for (const auto& e : fs::directory_iterator(tmp)) fs::remove(e.path());
}

// Downloads and the temporary folder can have other writers, so recent temporaries there are kept.
// The shell's own folders are swept whatever a file's age.
TEST_F(Sweep, InSharedFoldersOnlyWhatHasBeenQuietAWhile) {
  const fs::path recent_copy = make(*paths.downloads / ".c.txt.part", Recent);
  const fs::path recent_conv = make(paths.temp / ".tmpAb12Cd.docx", Recent);
  const fs::path recent_delivery = make(*paths.documents / "Ostrelin" / ".A_B.docx.part", Recent);
  const fs::path recent_data = make(*paths.app_data / ".ostrelin-0123456789.tmp", Recent);
  sweep();
  EXPECT_TRUE(fs::exists(recent_copy));
  EXPECT_TRUE(fs::exists(recent_conv));
  // The shell's own folders have no other writer to wait for.
  EXPECT_FALSE(fs::exists(recent_delivery));
  EXPECT_FALSE(fs::exists(recent_data));
  // Removed here so TearDown finds the temp folder empty.
  fs::remove(recent_conv);
}

TEST_F(Sweep, LinksFoldersAndOtherUsersFilesStay) {
  const fs::path docs = *paths.documents / "Ostrelin";
  const fs::path victim = make(root / "victim");
  // A folder at a temporary's name, a link at one that points to a real file, and a dangling link
  // in the data folder must all stay, and the file the link points to must stay unchanged.
  fs::create_directories(docs / ".C_D.docx.part");
  fs::create_symlink(victim, docs / ".E_F.part.pdf");
  fs::create_directories(*paths.app_data);
  fs::create_symlink(root / "nowhere", *paths.app_data / ".ostrelin-0123456789.tmp");
  // Only root can give a file to another user, so that case is checked only when running as root
  // and is otherwise reported as skipped.
  const bool root_user = ::geteuid() == 0;
  const fs::path theirs = make(docs / ".G_H.docx.part");
  if (root_user) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  sweep();
  EXPECT_TRUE(fs::is_directory(docs / ".C_D.docx.part"));
  EXPECT_TRUE(fs::is_symlink(docs / ".E_F.part.pdf"));
  EXPECT_TRUE(fs::is_symlink(*paths.app_data / ".ostrelin-0123456789.tmp"));
  EXPECT_EQ(slurp(victim), "x");
  if (root_user)
    EXPECT_TRUE(fs::exists(theirs)) << "another user's file";
  else
    std::cout << "[ SKIPPED  ] another user's file: only root can give a file to another user\n";
}

TEST_F(Sweep, MissingFoldersAreNoFailure) {
  paths.documents.reset();
  paths.downloads.reset();
  paths.home.reset();
  paths.app_data.reset();
  EXPECT_EQ(sweep(), "");
  // Emptying every path and pointing temp at a folder that does not exist must still give a silent
  // sweep that does not fail.
  paths = {};
  paths.temp = root / "does-not-exist";
  EXPECT_EQ(sweep(), "");
}

}  // namespace
