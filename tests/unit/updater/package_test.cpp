// What downloading a package may cost: how a package begins, the room left to write.
#include <gtest/gtest.h>

#include "updater/package.h"

namespace {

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
