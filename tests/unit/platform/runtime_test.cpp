// The asynchronous runtime: work posted to the serial lane never overlaps and
// runs in the order posted, though the pool below it has threads to spare.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime.h"

namespace {

using namespace std::chrono_literals;

TEST(Runtime, SerialWorkRunsOneAtATimeInTheOrderPosted) {
  platform::Runtime rt(2, 4);
  std::atomic<int> active{0}, most{0}, done{0};
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) {
    rt.post_serial([&, i] {
      const int now = ++active;
      int m = most.load();
      while (now > m && !most.compare_exchange_weak(m, now)) {
      }
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      // The first takes longest: anything running beside it would show.
      std::this_thread::sleep_for(i == 0 ? 50ms : 5ms);
      --active;
      ++done;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done.load() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  rt.shutdown();
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
