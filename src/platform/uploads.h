// Byte arrays that pages uploaded ahead of the calls that name them, held per
// window and per document until a call claims them, the document goes away or
// they grow stale. Each window has room of its own, so one window's uploads
// never crowd out another's, and within a window a document makes room by
// dropping what earlier documents left. Time comes in from the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/envelope.h"

namespace platform {

class UploadPool {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    // Room for the uploads of two calls at their largest.
    std::size_t per_window = 2 * envelope::kMaxPackedBytes;
    Clock::duration lifetime = envelope::kUploadLifetime;
  };
  enum class Put {
    Kept,
    Spoiled,  // the token came twice: neither upload is trusted
    Gone,     // from a document the window no longer shows
    Full,     // no room, even after dropping what earlier documents left
  };

  UploadPool() = default;
  explicit UploadPool(Limits limits) : limits_(limits) {}

  Put put(const std::string& window, const std::string& document, const std::string& token, envelope::Bytes bytes,
          Clock::time_point now);
  // Moves the uploads named (name -> token) into `into`; false when one is
  // missing or spoiled. Every upload named is used up either way.
  bool claim(const std::string& window, const std::map<std::string, std::string>& named,
             std::map<std::string, envelope::Bytes>& into);
  // The window shows a new document: what the earlier ones uploaded goes, and
  // they upload nothing more.
  void document_replaced(const std::string& window);
  void window_gone(const std::string& window);
  // Drops what has waited for the lifetime; when the next of the rest grows
  // stale, if any remain.
  std::optional<Clock::time_point> sweep(Clock::time_point now);

  std::size_t held(const std::string& window) const;
  std::size_t held() const { return held_; }
  const Limits& limits() const { return limits_; }

 private:
  struct Upload {
    std::string document;
    envelope::Bytes bytes;
    Clock::time_point at;
    bool spoiled = false;
  };
  struct Window {
    std::map<std::string, Upload> uploads;  // by token
    std::size_t held = 0;
    std::set<std::string> documents;        // that uploaded since the window's document was last replaced
    std::deque<std::string> gone;           // that uploaded before, the latest last
  };
  void erase(Window& w, std::map<std::string, Upload>::iterator it);

  Limits limits_;
  std::map<std::string, Window> windows_;
  std::size_t held_ = 0;
};

}  // namespace platform
