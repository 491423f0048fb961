// A one-place channel between one sender and one receiver: sends never block,
// and a receiver whose sender is gone stops waiting at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace aac {

template <class T>
class OnePlaceChannel {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        hang_up();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { hang_up(); }

    // False when the place is taken or nobody listens any more; never blocks.
    bool try_send(T value) {
      if (!shared_) return false;
      {
        std::lock_guard lock(shared_->m);
        if (!shared_->receiver_alive || shared_->value) return false;
        shared_->value.emplace(std::move(value));
      }
      shared_->cv.notify_all();
      return true;
    }

    bool feeds(const Receiver& receiver) const { return shared_ && shared_ == receiver.shared_; }

   private:
    friend class OnePlaceChannel;
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    void hang_up() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->m);
        shared_->sender_alive = false;
      }
      shared_->cv.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->m);
      shared_->receiver_alive = false;
    }

    // Waits for the message until `timeout` has passed, or for good when the
    // deadline cannot be represented. Empty on time-out or when the sender is gone.
    template <class Rep, class Period>
    std::optional<T> receive_within(std::chrono::duration<Rep, Period> timeout) {
      using Clock = std::chrono::steady_clock;
      const auto now = Clock::now();
      std::optional<Clock::time_point> deadline;
      const auto room = Clock::time_point::max() - now;
      if (timeout <= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(room)) {
        deadline = now + std::chrono::duration_cast<Clock::duration>(timeout);
      }
      std::unique_lock lock(shared_->m);
      const auto ready = [&] { return shared_->value.has_value() || !shared_->sender_alive; };
      if (deadline)
        shared_->cv.wait_until(lock, *deadline, ready);
      else
        shared_->cv.wait(lock, ready);
      std::optional<T> out;
      out.swap(shared_->value);
      return out;
    }

   private:
    friend class OnePlaceChannel;
    friend class Sender;
    explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace aac
