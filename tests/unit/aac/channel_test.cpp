/*
 * Tests a one-place channel of strings, made as a sender and receiver pair. A send never blocks:
 * it is refused while a message is still waiting or once the receiver is gone. A receive waits up
 * to a bound and ends early when the sender is dropped. Two wording helpers are also checked:
 * milliseconds printed as seconds, and text quoted as a JSON string.
 */
#include "aac/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "aac/waiters.h"

namespace {

using namespace std::chrono_literals;
using Channel = aac::OnePlaceChannel<std::string>;

TEST(OnePlaceChannel, HoldsOneMessageAndRefusesASecondWithoutBlocking) {
  auto [tx, rx] = Channel::make();
  EXPECT_TRUE(tx.try_send("first"));
  // The slot still holds "first", so this send is refused at once instead of waiting for room.
  EXPECT_FALSE(tx.try_send("second"));
  EXPECT_EQ(rx.receive_within(0ms), "first");
  // Taking "first" out frees the slot again, so the next send goes through.
  EXPECT_TRUE(tx.try_send("third"));
  EXPECT_EQ(rx.receive_within(0ms), "third");
}

TEST(OnePlaceChannel, TimesOutWhenNothingComes) {
  auto [tx, rx] = Channel::make();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive_within(50ms), std::nullopt);
  // A receive that gets nothing must not come back before its full bound has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(OnePlaceChannel, DroppedSenderEndsTheWaitAtOnce) {
  auto [tx, rx] = Channel::make();
  // The whole-life wait proves that only the hang-up can wake it.
  auto waiting = std::async(std::launch::async, [&rx] { return rx.receive_within(std::chrono::hours(24 * 365 * 1000)); });
  // Gives the receiver time to start its wait before the hang-up, so the test covers waking a
  // waiter rather than finding the sender already gone.
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(tx); }
  // Five seconds bounds the wake-up, while the wait itself asked for a thousand years.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST(OnePlaceChannel, MessageSentBeforeTheHangUpIsStillDelivered) {
  auto [tx, rx] = Channel::make();
  ASSERT_TRUE(tx.try_send("verdict"));
  { auto gone = std::move(tx); }
  // The hang-up does not discard a message already in the slot.
  EXPECT_EQ(rx.receive_within(0ms), "verdict");
}

TEST(OnePlaceChannel, UnrepresentableDeadlineWaitsUntilTheMessage) {
  auto [tx, rx] = Channel::make();
  // Adding milliseconds::max() to the current time cannot be represented, and such a deadline is
  // expected to act as waiting with no limit.
  auto waiting = std::async(std::launch::async, [&rx] { return rx.receive_within(std::chrono::milliseconds::max()); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.try_send("late"));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "late");
}

TEST(OnePlaceChannel, SendAfterTheReceiverIsGoneIsRefused) {
  auto [tx, rx] = Channel::make();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.try_send("nobody listens"));
}

TEST(OnePlaceChannel, SenderKnowsItsOwnReceiver) {
  auto [tx1, rx1] = Channel::make();
  auto [tx2, rx2] = Channel::make();
  // feeds tells apart channels of the same type: a sender answers true only for the receiver made
  // with it.
  EXPECT_TRUE(tx1.feeds(rx1));
  EXPECT_FALSE(tx1.feeds(rx2));
  EXPECT_FALSE(tx2.feeds(rx1));
}

TEST(AacWording, TimeOutsInSeconds) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {8000, "8s"}, {0, "0s"},       {1500, "1.5s"}, {200, "0.2s"},
      {50, "0.05s"}, {1, "0.001s"}, {17500, "17.5s"}, {120000, "120s"},
  };
  for (const auto& [ms, text] : cases) {
    // Trailing zeros are dropped, so 1500 ms prints as 1.5s and 120000 ms as 120s, while 1 ms
    // keeps three places as 0.001s.
    EXPECT_EQ(aac::format_seconds(std::chrono::milliseconds(ms)), text) << ms;
  }
}

TEST(AacWording, JsonStringPayloads) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"The session was interrupted.", "\"The session was interrupted.\""},
      {"say \"no\" \\ now", "\"say \\\"no\\\" \\\\ now\""},
      {"line\nnext\r\ttab", "\"line\\nnext\\r\\ttab\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"blå ✓ \x7f", "\"blå ✓ \x7f\""},
  };
  for (const auto& [text, json] : cases) {
    EXPECT_EQ(aac::json_string(text), json) << text;
  }
}

}  // namespace
