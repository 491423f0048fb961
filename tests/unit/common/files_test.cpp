// The one way files are replaced: what lands at the target, what is never
// touched, and that nothing is left beside it.
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "atomic-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    mask = ::umask(0);
    ::umask(mask);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  mode_t mode_of(const fs::path& p) const {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  fs::path dir;
  mode_t mask = 0;
};

TEST_F(AtomicWrite, WritesPrivateFilesUnlessTheCallerSaysOtherwise) {
  ASSERT_TRUE(common::write_file_atomically(dir / "a", "first").ok());
  ASSERT_TRUE(common::write_file_atomically(dir / "a", "2nd").ok());
  EXPECT_EQ(slurp(dir / "a"), "2nd");
  EXPECT_EQ(mode_of(dir / "a"), 0600u);
  ASSERT_TRUE(common::write_file_atomically(dir / "b", "", {0666, ".b.part"}).ok());
  EXPECT_EQ(slurp(dir / "b"), "");
  EXPECT_EQ(mode_of(dir / "b"), 0666u & ~mask);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(AtomicWrite, ALinkAtTheTargetIsReplacedNeverFollowed) {
  const fs::path victim = dir / "victim";
  spit(victim, "keep");
  fs::create_symlink(victim, dir / "target");
  ASSERT_TRUE(common::write_file_atomically(dir / "target", "new").ok());
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "target")));
  EXPECT_EQ(slurp(dir / "target"), "new");
}

TEST_F(AtomicWrite, AStaleNamedTemporaryIsRemovedNotWrittenThrough) {
  const fs::path victim = dir / "victim";
  spit(victim, "keep");
  fs::create_symlink(victim, dir / ".t.part");
  ASSERT_TRUE(common::write_file_atomically(dir / "t", "via link?", {0600, ".t.part"}).ok());
  EXPECT_EQ(slurp(victim), "keep");
  spit(dir / ".t.part", "stale and longer than the new content");
  ASSERT_TRUE(common::write_file_atomically(dir / "t", "fresh", {0600, ".t.part"}).ok());
  EXPECT_EQ(slurp(dir / "t"), "fresh");
  EXPECT_EQ(names(), (std::vector<std::string>{"t", "victim"}));
}

TEST_F(AtomicWrite, FailuresLeaveTheTargetAndNoTemporary) {
  // A non-empty folder under the target's name makes the rename fail.
  fs::create_directories(dir / "busy" / "inside");
  auto st = common::write_file_atomically(dir / "busy", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().empty());
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inside"));
  // No folder to write in.
  auto missing = common::write_file_atomically(dir / "nope" / "f", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  // Dropped before commit.
  {
    auto f = common::AtomicFile::create(dir / "dropped");
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_TRUE(f->write("half").ok());
    EXPECT_TRUE(fs::exists(f->temp_path()));
  }
  EXPECT_EQ(names(), std::vector<std::string>{"busy"});
}

TEST_F(AtomicWrite, ItsOwnTemporaryNamesAreShortAndRecognised) {
  // A target at the file-name limit still has room for its temporary.
  const std::string longest(255, 'n');
  ASSERT_TRUE(common::write_file_atomically(dir / longest, "x").ok());
  EXPECT_EQ(slurp(dir / longest), "x");

  auto f = common::AtomicFile::create(dir / "x");
  ASSERT_TRUE(f.ok());
  const std::string temp = f->temp_path().filename().string();
  EXPECT_TRUE(common::is_atomic_temp_name(temp)) << temp;
  EXPECT_EQ(f->temp_path().parent_path(), dir);
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {".ostrelin-0123456789.tmp", true},  {".ostrelin-abcdefghij.tmp", true},
      {".ostrelin-ABCDEFGHIJ.tmp", false}, {".ostrelin-012345678.tmp", false},
      {".ostrelin-0123456789.txt", false}, {"ostrelin-0123456789.tmp", false},
      {".ostrelin-01234-6789.tmp", false}, {"recovery.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(common::is_atomic_temp_name(c.name), c.ours) << c.name;
}

TEST_F(AtomicWrite, AWriterThatReplacedTheTemporaryByNameIsCommitted) {
  // A renderer given the temporary's path writes beside it and renames over it.
  auto f = common::AtomicFile::create(dir / "out.pdf", {0666, ".out.part.pdf"});
  ASSERT_TRUE(f.ok());
  spit(dir / "theirs", "%PDF-whole");
  ASSERT_EQ(std::rename((dir / "theirs").c_str(), f->temp_path().c_str()), 0);
  ASSERT_TRUE(f->commit().ok());
  EXPECT_EQ(slurp(dir / "out.pdf"), "%PDF-whole");
  EXPECT_EQ(names(), std::vector<std::string>{"out.pdf"});
}

}  // namespace
