// The pool of uploaded byte arrays on a clock the test moves: what grows stale
// goes, what another document left makes room, oldest first.
#include "platform/uploads.h"

#include <gtest/gtest.h>

namespace {

using platform::UploadPool;
using namespace std::chrono_literals;
using Bytes = platform::envelope::Bytes;

const std::string kA(32, 'a'), kB(32, 'b'), kC(32, 'c');
const UploadPool::Clock::time_point t0{};

TEST(UploadPool, WhatWaitedItsLifetimeGoesAndTheNextSweepIsNamed) {
  UploadPool pool({.per_window = 1000, .lifetime = 10s});
  ASSERT_EQ(pool.put("main", "doc", kA, Bytes(100), t0), UploadPool::Put::Kept);
  ASSERT_EQ(pool.put("main", "doc", kB, Bytes(50), t0 + 4s), UploadPool::Put::Kept);
  ASSERT_EQ(pool.put("editor", "doc", kC, Bytes(7), t0 + 6s), UploadPool::Put::Kept);
  struct Step {
    UploadPool::Clock::duration at;
    std::size_t held;
    std::optional<UploadPool::Clock::duration> next;
  } steps[] = {
      {9s, 157, 10s},
      {10s, 57, 14s},
      {15s, 7, 16s},
      {16s, 0, std::nullopt},
  };
  for (const auto& s : steps) {
    const auto next = pool.sweep(t0 + s.at);
    EXPECT_EQ(pool.held(), s.held) << (s.at / 1s);
    EXPECT_EQ(next, s.next ? std::optional(t0 + *s.next) : std::nullopt) << (s.at / 1s);
  }
  std::map<std::string, Bytes> into;
  EXPECT_FALSE(pool.claim("main", {{"bytes", kA}}, into));
}

TEST(UploadPool, RoomComesFromOtherDocumentsOldestFirst) {
  UploadPool pool({.per_window = 100, .lifetime = 10s});
  ASSERT_EQ(pool.put("main", "old", kA, Bytes(40), t0), UploadPool::Put::Kept);
  ASSERT_EQ(pool.put("main", "middle", kB, Bytes(40), t0 + 1s), UploadPool::Put::Kept);
  // 30 more need 20 of room: the oldest upload of another document gives it.
  ASSERT_EQ(pool.put("main", "new", kC, Bytes(30), t0 + 2s), UploadPool::Put::Kept);
  std::map<std::string, Bytes> into;
  EXPECT_FALSE(pool.claim("main", {{"x", kA}}, into));
  EXPECT_TRUE(pool.claim("main", {{"y", kB}, {"z", kC}}, into));
  EXPECT_EQ(into.at("y").size(), 40u);
  EXPECT_EQ(into.at("z").size(), 30u);
  EXPECT_EQ(pool.held(), 0u);
  // A document never drops its own uploads for room.
  ASSERT_EQ(pool.put("main", "new", kA, Bytes(100), t0 + 3s), UploadPool::Put::Kept);
  EXPECT_EQ(pool.put("main", "new", kB, Bytes(1), t0 + 3s), UploadPool::Put::Full);
  EXPECT_EQ(pool.held("main"), 100u);
}

}  // namespace
