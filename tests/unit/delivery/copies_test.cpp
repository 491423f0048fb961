/*
 * Tests the copy-saving commands: safe_copy_filename trims a requested name and refuses it with
 * the first rule it breaks, and save_text_copy and save_file_copy write the checked name into the
 * downloads folder, or into home when downloads is unset. The content goes into a temporary named
 * by copy_temp_name, which then replaces the target, and each success logs its byte count. Further
 * cases cover a stale temporary or symlink at the temporary's path, a target that is a directory,
 * a downloads path that is a file, and names at the 255-byte file-name limit. The last case gives
 * write_copy a name that was never checked.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/text.h"
#include "delivery/commands.h"
#include "temp_home.h"

namespace {

using namespace delivery_test;

// The table is ordered to show which refusal wins when a name breaks several rules. "./a.txt"
// reports the separator before the leading dot. ".a:b" reports the dot before the reserved colon.
// An embedded NUL counts as a separator.
TEST(SafeCopyFilename, RefusalsInTheirOrder) {
  struct Case {
    std::string name;
    // With a null error the name must be accepted. gtest evaluates the streamed message only when
    // the check fails, so r.error() is read only for a refused name.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", "filename is empty"},
      {" \t\u3000 ", "filename is empty"},
      {"a/b.txt", "filename must not contain a path separator"},
      {"./a.txt", "filename must not contain a path separator"},
      {"a\\b.txt", "filename must not contain a path separator"},
      {std::string("a\0b", 3), "filename must not contain a path separator"},
      {".hidden", "filename must not start with a dot"},
      {".a:b", "filename must not start with a dot"},
      {"..", "filename must not start with a dot"},
      {"a:b.txt", "filename contains a reserved character"},
      {"what?.txt", "filename contains a reserved character"},
      {"tab\there.txt", "filename contains a reserved character"},
      {"a*b", "filename contains a reserved character"},
      {"a<b>", "filename contains a reserved character"},
      {"a|b", "filename contains a reserved character"},
      {"say \"hi\"", "filename contains a reserved character"},
      {"del\x7f", "filename contains a reserved character"},
      {"c1\xc2\x85x", "filename contains a reserved character"},  // U+0085
      {"c1\xc2\x9f", "filename contains a reserved character"},   // U+009F
      // Direction controls would let one name pose as another.
      {"notes\u202etxt.exe", "filename contains a reserved character"},  // right-to-left override
      {"a\u202db", "filename contains a reserved character"},           // left-to-right override
      {"a\u202ab", "filename contains a reserved character"},           // embedding
      {"a\u202cb", "filename contains a reserved character"},           // pop
      {"a\u2066b", "filename contains a reserved character"},           // isolate
      {"a\u2069", "filename contains a reserved character"},            // pop isolate
      {"\u05e9\u05dc\u05d5\u05dd.txt", nullptr},                       // right-to-left letters are fine
      {"a\u200fb", nullptr},                                             // so is a direction mark
      {"æøå é.txt", nullptr},
      {"a.b.c", nullptr},
      {"\xc2\xa0x", nullptr},  // U+00A0 is trimmed, not reserved
  };
  for (const auto& c : cases) {
    auto r = delivery::safe_copy_filename(c.name);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    }
  }
}

TEST(SafeCopyFilename, ReturnsTheTrimmedName) {
  // Leading spaces, the U+00A0, and the trailing newline and space are all trimmed, leaving only
  // "notes.txt".
  auto r = delivery::safe_copy_filename("  \u00a0notes.txt\n ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "notes.txt");
}

class Copies : public TempHome {};

TEST_F(Copies, TextCopyIsTrimmedWrittenAndLogged) {
  testing::internal::CaptureStdout();
  auto r = delivery::save_text_copy(paths, "  notes.txt ", "hei på deg");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (*paths.downloads / "notes.txt").string());
  EXPECT_EQ(slurp(*paths.downloads / "notes.txt"), "hei på deg");
  // "hei på deg" has 10 characters but 11 bytes, because å takes two bytes in UTF-8. The log
  // counts bytes and says "download dir" without naming the path.
  EXPECT_NE(out.find("[save_text_copy] wrote 11 bytes to the download dir\n"), std::string::npos) << out;
  // A listing of exactly one name shows that no temporary was left behind.
  EXPECT_EQ(names_in(*paths.downloads), std::vector<std::string>{"notes.txt"});
}

TEST_F(Copies, EmptyTextWritesAnEmptyFile) {
  testing::internal::CaptureStdout();
  // An empty text copy is written as an empty file, whereas save_file_copy refuses a size of 0.
  auto r = delivery::save_text_copy(paths, "e.txt", "");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fs::file_size(*paths.downloads / "e.txt"), 0u);
  EXPECT_NE(out.find("[save_text_copy] wrote 0 bytes to the download dir\n"), std::string::npos) << out;
}

TEST_F(Copies, WithoutDownloadsTheHomeFolderIsUsed) {
  paths.downloads.reset();
  testing::internal::CaptureStdout();
  auto r = delivery::save_text_copy(paths, "x.txt", "1");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  // With downloads unset, the copy lands in home, yet the log below still says "download dir".
  EXPECT_EQ(*r, (*paths.home / "x.txt").string());
  EXPECT_NE(out.find("to the download dir"), std::string::npos);

  paths.home.reset();
  auto none = delivery::save_text_copy(paths, "x.txt", "1");
  ASSERT_FALSE(none.ok());
  // With neither folder known, there is nowhere to write, and the call fails before touching the
  // disk.
  EXPECT_EQ(none.error(), "unknown path");
}

// Each case fails only the first check it reaches. "notes.txt" with size 0 reports the extension,
// not the empty file, so the .docx check comes before the size checks. "Tindrase-a.docx" shows the
// name pattern is case-sensitive while the extension is not. 5242881 is one byte past 5 × 1048576.
TEST_F(Copies, FileCopyChecksInOrder) {
  const delivery::Bytes one{1};
  struct Case {
    std::string name;
    std::size_t size;
    const char* error;
  } cases[] = {
      {" ", 1, "filename is empty"},
      {"tindrase-a.txt", 1, "only a .docx copy may be written"},
      {"notes.txt", 0, "only a .docx copy may be written"},
      {"docx", 1, "only a .docx copy may be written"},
      {"tindrase-docx", 1, "only a .docx copy may be written"},
      {"Tindrase-a.docx", 1, "this file name is not one the shell writes"},
      {"a.docx", 0, "this file name is not one the shell writes"},
      {"tindrase-a.docx", 0, "refusing to write an empty file"},
      {"tindrase-a.docx", 5242881, "file too large"},
  };
  for (const auto& c : cases) {
    auto r = delivery::save_file_copy(paths, c.name, delivery::Bytes(c.size, 'x'));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << " / " << c.size;
  }
  // Downloads was never created, so every refusal happens before any folder or file is made.
  EXPECT_FALSE(fs::exists(*paths.downloads)) << "a refusal writes nothing";
}

TEST_F(Copies, FileCopyUpToTheBoundIsWritten) {
  // The extension matches in any case, and the spaces around the third name are trimmed off the
  // written file.
  for (const char* name : {"tindrase-1.DOCX", "tindrase-2.Docx", " tindrase-3.docx "}) {
    // 5242880 bytes is the largest size accepted.
    delivery::Bytes bytes(5242880);
    // i * 7 wraps modulo 256, so the bytes vary, and the comparison would catch a shifted or cut
    // write.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    testing::internal::CaptureStdout();
    auto r = delivery::save_file_copy(paths, name, bytes);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_EQ(fs::path(*r).parent_path(), *paths.downloads);
    EXPECT_EQ(slurp(*r), std::string(bytes.begin(), bytes.end()));
    EXPECT_NE(out.find("[save_file_copy] wrote 5242880 bytes to the download dir\n"), std::string::npos) << out;
  }
  EXPECT_EQ(names_in(*paths.downloads),
            (std::vector<std::string>{"tindrase-1.DOCX", "tindrase-2.Docx", "tindrase-3.docx"}));
}

TEST_F(Copies, StaleTemporaryIsReplacedAndASecondCopyReplacesTheFirst) {
  fs::create_directories(*paths.downloads);
  // The stale temporary is longer than "first". If it were reused without truncation, its tail
  // would survive into the copy.
  spit(*paths.downloads / ".c.txt.part", "stale junk that is longer");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(delivery::save_text_copy(paths, "c.txt", "first").ok());
  ASSERT_TRUE(delivery::save_text_copy(paths, "c.txt", "2nd").ok());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(slurp(*paths.downloads / "c.txt"), "2nd");
  EXPECT_EQ(names_in(*paths.downloads), std::vector<std::string>{"c.txt"});
}

TEST_F(Copies, StaleSymlinkIsNotWrittenThrough) {
  fs::create_directories(*paths.downloads);
  const fs::path victim = root / "victim";
  spit(victim, "keep me");
  // The temporary's path is a symlink to victim. The save must replace the link rather than write
  // through it, so victim keeps "keep me".
  fs::create_symlink(victim, *paths.downloads / ".c.txt.part");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(delivery::save_text_copy(paths, "c.txt", "copy").ok());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_EQ(slurp(*paths.downloads / "c.txt"), "copy");
}

TEST_F(Copies, FailedRenameLeavesNoTemporaryAndTheTargetUntouched) {
  // A non-empty directory sits at the target, so the final rename fails. The listing then proves
  // the temporary was removed and the directory kept.
  fs::create_directories(*paths.downloads / "c.txt" / "inside");
  auto r = delivery::save_text_copy(paths, "c.txt", "copy");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(names_in(*paths.downloads), std::vector<std::string>{"c.txt"});
  EXPECT_TRUE(fs::exists(*paths.downloads / "c.txt" / "inside"));
}

TEST_F(Copies, DownloadsThatCannotBeCreatedIsAnError) {
  // Downloads is a regular file, so the folder cannot be created and the save fails.
  spit(*paths.downloads, "a file");
  auto r = delivery::save_text_copy(paths, "c.txt", "copy");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

// Names up to the file-name limit get a temporary that fits beside them.
TEST_F(Copies, NamesUpToTheFileNameLimitAreWritten) {
  std::vector<std::string> names;
  // The lengths 249 to 255 are total bytes: len - 4 'n's plus the 4 bytes of ".txt".
  for (std::size_t len : {249u, 250u, 254u, 255u}) names.push_back(std::string(len - 4, 'n') + ".txt");
  // 250 + 2 + 4 = 256 bytes, one past the limit.
  names.push_back(std::string(250, 'n') + "\xc3\xb8" + ".txt");  // 256 bytes: too long
  // 255 bytes of "a" and letters ø, whose shortened temporary must not cut an ø in two.
  std::string wide = "a";
  while (wide.size() < 251) wide += "\xc3\xb8";
  // The loop stops at 1 + 2·125 = 251 bytes, so with ".txt" the name is exactly 255 bytes.
  names.push_back(wide + ".txt");
  fs::create_directories(*paths.downloads);
  for (const auto& name : names) {
    // For "c.txt" the temporary is ".c.txt.part", 6 bytes longer. A 255-byte name must therefore
    // be shortened, and the result must still be recognised and remain valid UTF-8.
    const std::string temp = delivery::copy_temp_name(name);
    EXPECT_LE(temp.size(), 255u) << name.size();
    EXPECT_TRUE(delivery::is_copy_temp_name(temp)) << temp;
    EXPECT_TRUE(common::is_valid_utf8(temp)) << temp;
    spit(*paths.downloads / temp, "stale");  // an earlier attempt's leftover does not block
  }
  testing::internal::CaptureStdout();
  for (const auto& name : names) {
    auto r = delivery::save_text_copy(paths, name, "innhold");
    // Only the 256-byte name exceeds the limit. Its error is the system's text for a name that is
    // too long.
    if (name.size() > 255) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "File name too long");
      // This removes the stale temporary planted for the refused name, so the final count sees
      // only real copies.
      fs::remove(*paths.downloads / delivery::copy_temp_name(name));
      continue;
    }
    ASSERT_TRUE(r.ok()) << name.size() << ": " << r.error();
    EXPECT_EQ(slurp(*paths.downloads / name), "innhold");
  }
  testing::internal::GetCapturedStdout();
  // Every name but the 256-byte one produced a file, and no temporary remains beside them.
  EXPECT_EQ(names_in(*paths.downloads).size(), names.size() - 1) << "no temporary is left";
  // Two long names that share their start keep apart.
  EXPECT_NE(delivery::copy_temp_name(std::string(252, 'a') + "1.md"),
            delivery::copy_temp_name(std::string(252, 'a') + "2.md"));
  // A short name gets a leading dot and ".part" with no shortening.
  EXPECT_EQ(delivery::copy_temp_name("c.txt"), ".c.txt.part");
}

TEST_F(Copies, WriteCopyRefusesAnUncheckedName) {
  // write_copy skips safe_copy_filename, yet a name containing ".." must still be refused, and
  // nothing appears in home.
  auto r = delivery::write_copy(paths, "../escape.txt", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(*paths.home / "escape.txt"));
}

}  // namespace
