// The waiters: turn the session's callback into answers for blocked workers,
// and the events nobody waits for into log lines and page events.
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>

#include "aac/aac.h"
#include "aac/internal.h"
#include "aac/testing.h"
#include "aac/waiters.h"
#include "common/debug_log.h"
#include "common/text.h"

namespace aac {

WaiterSlot<common::Status> BEGIN_WAITER;
WaiterSlot<EndSignal> END_WAITER;

namespace {

std::mutex g_app_mutex;
std::optional<AppHooks> g_app;

std::optional<AppHooks> app() {
  std::lock_guard lock(g_app_mutex);
  return g_app;
}

// Empties the slot only when it still holds this wait's own sender: a newer
// wait that filled it meanwhile keeps its sender.
template <class T>
void drop_own_sender(WaiterSlot<T>& slot, const typename OnePlaceChannel<T>::Receiver& rx) {
  // The sender is moved into `mine` under the lock but destroyed only at the end of the function,
  // so its hang-up and notify happen after slot.mutex is released.
  std::optional<typename OnePlaceChannel<T>::Sender> mine;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.sender && slot.sender->feeds(rx)) mine.swap(slot.sender);
  }
}

}  // namespace

std::string format_seconds(std::chrono::milliseconds d) {
  const long long ms = d.count();
  // Examples: 8000 ms gives "8s"; 200 ms gives the fraction "200", trimmed to "2", so "0.2s";
  // -1500 ms gives "-1.5s".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  const bool negative = ms < 0;
  const unsigned long long a = negative ? 0ULL - static_cast<unsigned long long>(ms)
                                        : static_cast<unsigned long long>(ms);
  char frac[8];
  std::snprintf(frac, sizeof frac, "%03llu", a % 1000);
  std::string f = frac;
  while (!f.empty() && f.back() == '0') f.pop_back();
  return std::string(negative ? "-" : "") + std::to_string(a / 1000) + "." + f + "s";
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void log(const std::string& message) { debug_log("[aac] " + message); }

void set_app(AppHooks hooks) {
  std::lock_guard lock(g_app_mutex);
  if (!g_app) g_app = std::move(hooks);
}

common::Status begin_attempt(std::chrono::milliseconds timeout) {
  auto [tx, rx] = OnePlaceChannel<common::Status>::make();
  {
    // Only one begin attempt may wait at a time. The sender goes in before the begin is posted, so
    // a verdict that arrives on the main queue before this thread waits still finds it.
    std::lock_guard lock(BEGIN_WAITER.mutex);
    if (BEGIN_WAITER.sender) return common::err("begin already in flight");
    BEGIN_WAITER.sender.emplace(std::move(tx));
  }
  vexo_aac_begin();
  // Empty on time-out, or when the sender was hung up without a verdict (e.g. by testing::reset);
  // both end in the error below.
  if (auto verdict = rx.receive_within(timeout)) return std::move(*verdict);
  // A verdict that lands between the time-out and this is lost with the channel.
  drop_own_sender(BEGIN_WAITER, rx);
  return common::err("no delegate verdict within " + format_seconds(timeout));
}

common::Status begin_blocking(std::chrono::milliseconds timeout, std::chrono::milliseconds retry_pause) {
  auto first = begin_attempt(timeout);
  if (first.ok()) return first;
  log("begin failed (" + first.error() + ") — retrying once in " + format_seconds(retry_pause));
  // A session that began after the first wait gave up answers "already-active" at once.
  std::this_thread::sleep_for(retry_pause);
  auto second = begin_attempt(timeout);
  if (second.ok()) return second;
  // Example: with an 8000 ms timeout and both attempts timing out, this reads "no delegate verdict
  // within 8s / retry: no delegate verdict within 8s".
  return common::err(first.error() + " / retry: " + second.error());
}

common::Status end_blocking(std::chrono::milliseconds timeout) {
  auto [tx, rx] = OnePlaceChannel<EndSignal>::make();
  std::optional<OnePlaceChannel<EndSignal>::Sender> earlier;
  {
    // Unlike begin, a new end wait replaces any earlier one instead of being refused.
    std::lock_guard lock(END_WAITER.mutex);
    earlier.swap(END_WAITER.sender);
    END_WAITER.sender.emplace(std::move(tx));
  }
  earlier.reset();  // an earlier end wait stops at once with its time-out error
  vexo_aac_end();
  // Code 3 arrives both for a session's end and for end_step's "not-active", so ending when
  // nothing is active also succeeds.
  common::Status result = rx.receive_within(timeout)
                              ? common::ok_status()
                              : common::Status(common::err("no didEnd within " + format_seconds(timeout)));
  // After a delivered signal the event has already taken the sender, so this matters only after a
  // time-out; a newer end wait's sender stays.
  drop_own_sender(END_WAITER, rx);
  if (!result.ok()) log("end did not confirm: " + result.error() + " — a following begin may be refused");
  return result;
}

namespace testing {
void reset() {
  // Taking each slot destroys its sender, so a worker still blocked in a wait returns empty at
  // once.
  reset_session_layer();
  BEGIN_WAITER.take();
  END_WAITER.take();
  std::lock_guard lock(g_app_mutex);
  g_app.reset();
}
}  // namespace testing

}  // namespace aac

extern "C" void aac_on_aac_event(std::int32_t code, const char* message) {
  using namespace aac;
  // A null message becomes empty text; codes 0 to 3 are the began, failed, interrupted and ended
  // reports of the session layer.
  const std::string text = message ? common::utf8_lossy(message) : std::string();
  switch (code) {
    case 0: {
      log("session began (" + text + ")");
      // Code 0 also carries "already-active", so a begin while a session runs counts as success;
      // with no waiter, the attempt had already given up.
      if (auto tx = BEGIN_WAITER.take()) {
        tx->try_send(common::ok_status());
      } else {
        log("late began — begin_lockdown already reported soft");
      }
      break;
    }
    case 1: {
      log("begin FAILED: " + text);
      if (auto tx = BEGIN_WAITER.take()) tx->try_send(common::err(text));
      break;
    }
    case 2: {
      log("session INTERRUPTED: " + text);
      // The writing lock stays: the page decides what an interruption means for the test.
      if (const auto hooks = app()) {
        // Each hook is checked, since AppHooks may have been set with only one of them.
        if (hooks->emit_all) hooks->emit_all("lock-dropped", json_string(text));
        if (hooks->close_all_vendor_windows) hooks->close_all_vendor_windows("lock dropped");
      }
      break;
    }
    case 3: {
      log("session ended (" + text + ")");
      if (auto tx = END_WAITER.take()) tx->try_send(EndSignal{});
      break;
    }
    default:
      log("unknown event code " + std::to_string(code) + " (" + text + ")");
  }
}
