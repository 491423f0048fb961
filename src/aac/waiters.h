// The two waiter slots that hand the session's verdicts to blocked workers, and
// the time-out wording shared by their error texts.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "aac/channel.h"
#include "common/result.h"

namespace aac {

// The mutex is held only to fill, inspect or empty the slot, never while waiting.
template <class T>
struct WaiterSlot {
  using Channel = OnePlaceChannel<T>;
  std::mutex mutex;
  std::optional<typename Channel::Sender> sender;

  // Takes the sender out (empty when there was none).
  std::optional<typename Channel::Sender> take() {
    std::lock_guard lock(mutex);
    std::optional<typename Channel::Sender> out;
    out.swap(sender);
    return out;
  }
  bool occupied() {
    std::lock_guard lock(mutex);
    return sender.has_value();
  }
};

struct EndSignal {};

// One begin attempt waits here for its verdict: success, or the error text of a refusal.
extern WaiterSlot<common::Status> BEGIN_WAITER;
// One end wait waits here for the session's end.
extern WaiterSlot<EndSignal> END_WAITER;

// Whole seconds as "8s"; a fraction as "0.2s" or "1.5s".
std::string format_seconds(std::chrono::milliseconds d);

// Turns a JSON string literal out of UTF-8 text.
std::string json_string(const std::string& text);

}  // namespace aac
