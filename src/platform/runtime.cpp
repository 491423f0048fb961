#include "platform/runtime.h"

#include <cstdio>

namespace platform {

Runtime::Runtime(unsigned workers, unsigned blocking)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking), serial_(asio::make_strand(blocking_.get_executor())) {
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

void Runtime::spawn(std::function<Task<void>()> make_task) {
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

void Runtime::post_serial(std::function<void()> fn) { asio::post(serial_, std::move(fn)); }

Task<void> Runtime::sleep_blocking(std::chrono::milliseconds d) {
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
