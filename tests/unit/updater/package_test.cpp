// What a package may hold and what installing it may write: the installed
// modes, where links may point, how a package begins, the room left to write.
#include <gtest/gtest.h>

#include "updater/package.h"

namespace {

TEST(Package, InstalledModes) {
  const struct {
    bool directory;
    mode_t packed;
    mode_t installed;
  } cases[] = {
      {true, 0755, 0755},  {true, 0700, 0755},  {true, 01777, 0755}, {true, 02775, 0755}, {true, 0, 0755},
      {false, 0644, 0644}, {false, 0600, 0644}, {false, 0666, 0644}, {false, 0755, 0755}, {false, 04755, 0755},
      {false, 02711, 0755}, {false, 0700, 0755}, {false, 0744, 0755}, {false, 0001, 0755}, {false, 01644, 0644},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::installed_mode(c.directory, c.packed), c.installed)
        << (c.directory ? "folder 0" : "file 0") << std::oct << c.packed;
}

TEST(Package, LinksStayInsideTheBundle) {
  const struct {
    const char* link;
    const char* target;
    bool inside;
  } cases[] = {
      {"Contents/Resources/link", "../Info.plist", true},
      {"Contents/Frameworks/Current", "A", true},
      {"Contents/Frameworks/A/lib.so", "../../MacOS/lib.so", true},
      {"Contents/Resources/here", ".", true},
      {"Contents/Resources/a", "./b/./c", true},
      {"Contents/top", "..", true},  // the bundle folder itself
      {"Contents/Resources", "/etc", false},
      {"Contents/Resources/x", "/Applications/Other.app", false},
      {"Contents/up", "../..", false},
      {"Contents/Resources/x", "../../../elsewhere", false},
      {"top", "..", false},
      {"Contents/l", "here/../..", false},  // a ".." after a name may climb out through a link
      {"Contents/l", "MacOS/../Info.plist", false},
      {"Contents/l", "", false},
      {"", "Contents", false},  // the bundle itself is never a link
      {"Contents/../x", "y", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::link_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
}

TEST(Package, BeginsLikeAGzipCompressedTar) {
  using namespace std::string_literals;
  EXPECT_TRUE(updater::begins_like_package("\x1f\x8b\x08\x00"s));
  EXPECT_TRUE(updater::begins_like_package("\x1f\x8b"s));
  for (const std::string& head : {"\x1f"s, ""s, "<html>"s, "\x8b\x1f"s, "ustar\0"s, "\xfd" "7zXZ\0"s, "BZh91AY"s})
    EXPECT_FALSE(updater::begins_like_package(head)) << head;
}

TEST(Package, RoomLeftToWrite) {
  const struct {
    std::uint64_t available, keep_free, limit, room;
  } cases[] = {
      {10000, 1000, 5000, 5000},  // the limit binds
      {10000, 1000, 50000, 9000},  // the space kept free binds
      {1000, 1000, 5000, 0},
      {500, 1000, 5000, 0},  // already below what is kept free
      {0, 0, 5000, 0},
      {UINT64_MAX, 0, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::room(c.available, c.keep_free, c.limit), c.room)
        << c.available << " free, " << c.keep_free << " kept, limit " << c.limit;
}

}  // namespace
