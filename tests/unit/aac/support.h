// Test stand-ins for the assessment session: a main-queue thread, a backend
// that follows a script, a fake keyboard grab and a recording event callback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aac/aac.h"
#include "aac/testing.h"

namespace aac_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stands in for the main dispatch queue: one thread, steps in posting order,
// plus steps due after a delay.
class MainQueue {
 public:
  MainQueue() : thread_([this] { loop(); }) {}
  ~MainQueue() { stop(); }

  void post(std::function<void()> step, std::chrono::milliseconds delay = 0ms) {
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
      steps_.emplace(std::make_pair(Clock::now() + delay, seq_++), std::move(step));
    }
    cv_.notify_all();
  }

  // Runs `fn` on the queue and waits for it.
  void run(std::function<void()> fn) {
    std::promise<void> done;
    post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Waits until no step is due now: whatever the steps posted in turn has run too.
  void drain() {
    for (;;) {
      bool idle = false;
      run([&] {
        std::lock_guard lock(m_);
        idle = steps_.empty() || steps_.begin()->first.first > Clock::now();
      });
      if (idle) return;
    }
  }

  std::thread::id id() const { return thread_.get_id(); }

  // Joins the thread; steps not yet run are dropped.
  void stop() {
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::map<std::pair<Clock::time_point, unsigned long>, std::function<void()>> left;
    {
      std::lock_guard lock(m_);
      left.swap(steps_);
    }
  }

 private:
  void loop() {
    std::unique_lock lock(m_);
    for (;;) {
      if (stopping_) return;
      if (steps_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto due = steps_.begin()->first.first;
      if (due > Clock::now()) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto step = std::move(steps_.begin()->second);
      steps_.erase(steps_.begin());
      lock.unlock();
      step();
      step = nullptr;
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, unsigned long>, std::function<void()>> steps_;
  unsigned long seq_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// A backend whose sessions begin, fail or stay silent as the test says.
class ScriptedBackend : public aac::SessionBackend {
 public:
  enum class Verdict { Begins, Fails, Silent };

  struct State {
    aac::SessionDelegate* delegate = nullptr;
    bool active = false;
    int end_calls = 0;
  };

  explicit ScriptedBackend(MainQueue& queue) : queue_(queue) {}

  // The script; changed from the test thread, read on the main queue.
  std::atomic<bool> is_supported{true};
  std::atomic<Verdict> verdict{Verdict::Begins};
  std::atomic<int> verdict_delay_ms{0};
  std::atomic<bool> end_confirms{true};
  std::string fail_text = "Not permitted";  // set before the begin that uses it
  std::atomic<int> created{0};

  bool supported() const override { return is_supported.load(); }

  std::unique_ptr<aac::Session> create_session(aac::SessionDelegate& delegate) override {
    auto session = std::make_unique<Session>(*this);
    session->state->delegate = &delegate;
    last_ = session->state;
    ++created;
    return session;
  }

  // Main queue only: the newest session's state while that session lives.
  std::shared_ptr<State> last() const { return last_.lock(); }

  // Main-queue steps on the newest session, as the system would deliver them.
  void deliver_began() {
    queue_.post([this] {
      if (auto s = last()) {
        s->active = true;
        s->delegate->did_begin();
      }
    });
  }
  void interrupt(std::string why) {
    queue_.post([this, why] {
      if (auto s = last()) s->delegate->was_interrupted(why);
    });
  }
  void deliver_ended() {
    queue_.post([this] {
      if (auto s = last()) {
        s->active = false;
        s->delegate->did_end();
      }
    });
  }

 private:
  class Session : public aac::Session {
   public:
    explicit Session(ScriptedBackend& b) : backend(b), state(std::make_shared<State>()) {}
    void begin() override {
      std::weak_ptr<State> weak = state;
      const auto delay = std::chrono::milliseconds(backend.verdict_delay_ms.load());
      switch (backend.verdict.load()) {
        case Verdict::Begins:
          backend.queue_.post([weak] {
            if (auto s = weak.lock()) {
              s->active = true;
              s->delegate->did_begin();
            }
          }, delay);
          break;
        case Verdict::Fails:
          backend.queue_.post([weak, text = backend.fail_text] {
            if (auto s = weak.lock()) s->delegate->failed_to_begin(text);
          }, delay);
          break;
        case Verdict::Silent:
          break;
      }
    }
    void end() override {
      ++state->end_calls;
      if (!backend.end_confirms.load()) return;
      std::weak_ptr<State> weak = state;
      backend.queue_.post([weak] {
        if (auto s = weak.lock()) {
          s->active = false;
          s->delegate->did_end();
        }
      });
    }
    bool is_active() const override { return state->active; }

    ScriptedBackend& backend;
    std::shared_ptr<State> state;
  };

  MainQueue& queue_;
  std::weak_ptr<State> last_;
};

// The platform's keyboard grab, faked: it grants or refuses and can be broken.
class FakeGrabber : public aac::KeyboardGrabber {
 public:
  std::atomic<bool> is_available{true};
  std::atomic<bool> refuse{false};
  std::string refusal = "keyboard already grabbed";
  std::atomic<int> grabs{0};
  std::atomic<int> releases{0};

  bool available() const override { return is_available.load(); }
  common::Status grab(std::function<void(const std::string&)> on_broken) override {
    if (refuse.load()) return common::err(refusal);
    ++grabs;
    on_broken_ = std::move(on_broken);
    return common::ok_status();
  }
  void release() override { ++releases; }

  // Main queue only: someone else took the keyboard.
  void take_away(const std::string& why) {
    if (on_broken_) on_broken_(why);
  }

 private:
  std::function<void(const std::string&)> on_broken_;
};

struct Event {
  int code;
  std::string message;
  bool on_main;
  bool held_session;  // whether the session layer held a session when it reported
};

// The event callback of the tests: records each report, then hands it on to the
// waiters as setup's registration would.
class Recorder {
 public:
  static Recorder& get() {
    static Recorder r;
    return r;
  }
  static void callback(std::int32_t code, const char* message) {
    auto& r = get();
    {
      std::lock_guard lock(r.m_);
      r.events_.push_back(Event{code, message ? message : "", std::this_thread::get_id() == r.main_,
                                aac::testing::holds_session()});
    }
    aac_on_aac_event(code, message);
  }
  void reset(std::thread::id main) {
    std::lock_guard lock(m_);
    events_.clear();
    main_ = main;
  }
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<Event> events_;
  std::thread::id main_;
};

// Every test starts from empty module state with a fresh main queue wired in.
class AacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    aac::testing::reset();
    queue_ = std::make_unique<MainQueue>();
    Recorder::get().reset(queue_->id());
    aac::set_main_queue([q = queue_.get()](std::function<void()> step) { q->post(std::move(step)); });
    backend_ = std::make_shared<ScriptedBackend>(*queue_);
    aac::set_backend(backend_);
    vexo_aac_set_callback(&Recorder::callback);
  }
  void TearDown() override {
    if (capturing_) {
      const auto out = ::testing::internal::GetCapturedStdout();
      std::fputs(out.c_str(), stderr);
    }
    queue_->stop();
    aac::testing::reset();
  }

  void start_log() {
    ::testing::internal::CaptureStdout();
    capturing_ = true;
  }
  // Everything logged since start_log; finishes the main queue's due steps first.
  std::string take_log() {
    queue_->drain();
    capturing_ = false;
    auto out = ::testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out.c_str(), stderr);
    return out;
  }

  bool holds_session() {
    bool held = false;
    queue_->run([&] { held = aac::testing::holds_session(); });
    return held;
  }

  std::vector<Event> events() {
    queue_->drain();
    return Recorder::get().events();
  }

  std::unique_ptr<MainQueue> queue_;
  std::shared_ptr<ScriptedBackend> backend_;
  bool capturing_ = false;
};

inline bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Polls until `pred` holds or a generous limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

}  // namespace aac_test
