// The asynchronous runtime: its threads start with its first task, on a thread of
// their own, so a process that makes a runtime pays for its threads only once it
// gives it work; blocking work runs on the blocking pool, and work posted to the
// serial lane never overlaps and runs in the order posted.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime.h"

namespace {

using namespace std::chrono_literals;

int threads_of_this_process() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The number of threads once it stops changing (threads of earlier tests may still be ending).
int settled_threads() {
  int last = threads_of_this_process();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(20ms);
    const int now = threads_of_this_process();
    if (now == last) return now;
    last = now;
  }
  return last;
}

TEST(Runtime, StartsItsThreadsWithTheFirstTaskAndEndsThemAtShutdown) {
  const int before = settled_threads();
  platform::Runtime rt(2, 3);
  EXPECT_EQ(threads_of_this_process(), before) << "threads started before there was work";

  std::promise<std::pair<std::thread::id, std::thread::id>> ran;
  auto where = ran.get_future();
  rt.spawn([&rt, &ran]() -> platform::Task<void> {
    const auto worker = std::this_thread::get_id();
    auto blocking = co_await rt.run_blocking([] { return std::this_thread::get_id(); });
    ran.set_value({worker, blocking.value.value_or(std::thread::id())});
  });
  ASSERT_EQ(where.wait_for(10s), std::future_status::ready);
  const auto [worker, blocking] = where.get();
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_NE(blocking, std::this_thread::get_id());
  EXPECT_NE(blocking, worker);
  EXPECT_EQ(settled_threads(), before + 5);

  rt.shutdown();
  EXPECT_EQ(settled_threads(), before);
}

TEST(Runtime, ARuntimeShutDownBeforeAnyTaskStartsNoThread) {
  const int before = settled_threads();
  platform::Runtime rt(2, 3);
  rt.shutdown();
  std::atomic<bool> ran{false};
  rt.spawn([&ran]() -> platform::Task<void> {
    ran = true;
    co_return;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(settled_threads(), before);
}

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
