// The asynchronous runtime: its threads start with its first task, on a thread of
// their own, so a process that makes a runtime pays for its threads only once it
// gives it work.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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

}  // namespace
