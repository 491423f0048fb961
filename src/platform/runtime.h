// The asynchronous runtime beside the GTK main loop: worker threads running
// coroutine tasks, timers, and a separate pool for blocking work.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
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

// Its threads start with the first task, not with the runtime: a process pays for
// them once it has work for them (the shell's first task comes after its main view's
// load was asked for), and then on a thread of their own, not on the caller's.
class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Work handed to the context itself (a timer) needs the threads as a task does.
  asio::io_context& io() {
    start();
    return io_;
  }

  // Starts a task on the workers; a fault inside it is written to stderr.
  void spawn(std::function<Task<void>()> make_task);

  // Runs `fn` on the blocking pool and resumes the awaiting task on a worker
  // afterwards; the worker is free meanwhile.
  template <class F>
  Task<Joined<std::invoke_result_t<F>>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    Joined<R> out;
    // The completion token carries the executor the task resumes on; posted with the
    // task's own, `fn` would run on a worker and hold it for as long as it blocks.
    co_await asio::post(asio::bind_executor(blocking_, asio::use_awaitable));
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
  void start();

  const unsigned workers_count_, blocking_count_;
  asio::io_context io_;
  asio::io_context blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_, blocking_guard_;
  asio::strand<asio::io_context::executor_type> serial_;  // on the blocking pool
  mutable std::mutex mu_;
  bool started_ = false;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  // The first worker, which starts the others before it runs tasks; they are in
  // threads_ before it runs any (so its end means the list is complete).
  std::thread first_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace platform
