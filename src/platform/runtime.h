// The asynchronous runtime beside the GTK main loop: worker threads running
// coroutine tasks, timers, and a separate pool for blocking work.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace platform {

template <class T>
using Task = asio::awaitable<T>;

// The outcome of work run on the blocking pool: its value, or the text of a
// fault (exception) inside it.
template <class T>
struct Joined {
  std::optional<T> value;
  std::string fault;
  bool ok() const { return value.has_value(); }
};

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }

  // Starts a task on the workers; a fault inside it is written to stderr.
  void spawn(std::function<Task<void>()> make_task);

  // Runs `fn` on the blocking pool and resumes the awaiting task on a worker
  // afterwards; the worker is free meanwhile.
  template <class F>
  Task<Joined<std::invoke_result_t<F>>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    Joined<R> out;
    co_await asio::post(blocking_, asio::use_awaitable);
    try {
      out.value.emplace(fn());
    } catch (const std::exception& e) {
      out.fault = e.what();
    } catch (...) {
      out.fault = "unknown fault in blocking task";
    }
    co_await asio::post(io_, asio::use_awaitable);
    co_return out;
  }

  // Runs `fn` on the blocking pool, one at a time and in the order posted:
  // for work that must not interleave with other such work, whichever
  // thread hands it over. Takes one thread of the pool at most.
  void post_serial(std::function<void()> fn);

  // Sleeps on the blocking pool, as the watchdog's wait does.
  Task<void> sleep_blocking(std::chrono::milliseconds d);
  Task<void> sleep(std::chrono::milliseconds d);

  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  asio::strand<asio::thread_pool::executor_type> serial_;  // on the blocking pool
  std::vector<std::thread> threads_;
};

}  // namespace platform
