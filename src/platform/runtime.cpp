/*
 * Runs two asio contexts: io_ for coroutine tasks and timers, and blocking_ for blocking calls,
 * with a strand on blocking_ for serial work. Threads are created lazily by start(), which the
 * public entry points call. shutdown(), also run by the destructor, stops both contexts and joins
 * every thread.
 */
#include "platform/runtime.h"

#include <cstdio>

namespace platform {

// A count of zero is raised to one, so each context always has a thread.
Runtime::Runtime(unsigned workers, unsigned blocking)
    : workers_count_(workers == 0 ? 1 : workers),
      blocking_count_(blocking == 0 ? 1 : blocking),
      guard_(asio::make_work_guard(io_)),
      blocking_guard_(asio::make_work_guard(blocking_)),
      serial_(asio::make_strand(blocking_.get_executor())) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::start() {
  std::lock_guard lk(mu_);
  // Calling start() again does nothing, and once stopped the runtime never starts.
  if (started_ || stopped_) return;
  started_ = true;
  first_ = std::thread([this] {
    {
      // The remaining threads are created under mu_ and before the first one runs tasks.
      std::lock_guard inner(mu_);
      // Once stopped, the contexts return at once; the threads end as soon as they start.
      for (unsigned i = 1; i < workers_count_; ++i) threads_.emplace_back([this] { io_.run(); });
      for (unsigned i = 0; i < blocking_count_; ++i) threads_.emplace_back([this] { blocking_.run(); });
    }
    io_.run();
  });
}

void Runtime::shutdown() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  // The guards are released and both contexts stopped, so every run() returns.
  guard_.reset();
  blocking_guard_.reset();
  io_.stop();
  blocking_.stop();
  // first_ is joined before threads_ is taken, since first_ is what fills threads_.
  if (first_.joinable()) first_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void Runtime::spawn(std::function<Task<void>()> make_task) {
  start();
  asio::co_spawn(
      io_, [make_task = std::move(make_task)]() -> Task<void> { co_await make_task(); },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "async task failed: %s\n", ex.what());
        } catch (...) {
          std::fprintf(stderr, "async task failed\n");
        }
      });
}

void Runtime::post_serial(std::function<void()> fn) {
  start();
  asio::post(serial_, std::move(fn));
}

Task<void> Runtime::sleep_blocking(std::chrono::milliseconds d) {
  // Blocks a pool thread rather than a worker; the bool only gives run_blocking a value to return.
  co_await run_blocking([d] {
    std::this_thread::sleep_for(d);
    return true;
  });
}

Task<void> Runtime::sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(io_, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace platform
