// The assessment session of the writing phase: a session layer with flat entry
// points (the native side) and the waiters that turn its callback into answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

// ---- session layer: flat entry points; all session work happens on the main queue ----
extern "C" {
typedef void (*vexo_aac_callback_t)(std::int32_t code, const char* message);
void vexo_aac_set_callback(vexo_aac_callback_t callback);
bool vexo_aac_supported();
void vexo_aac_begin();
void vexo_aac_end();
}

namespace aac {

// Receives a session's outcomes, on the main queue.
class SessionDelegate {
 public:
  virtual ~SessionDelegate() = default;
  virtual void did_begin() = 0;
  virtual void failed_to_begin(const std::string& description) = 0;
  virtual void was_interrupted(const std::string& description) = 0;
  virtual void did_end() = 0;
};

// One operating-system session; begin() and end() report through the delegate later.
class Session {
 public:
  virtual ~Session() = default;
  virtual void begin() = 0;
  virtual void end() = 0;
  virtual bool is_active() const = 0;
};

class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  virtual bool supported() const = 0;  // any thread
  virtual std::unique_ptr<Session> create_session(SessionDelegate& delegate) = 0;  // main queue
};

// The platform's keyboard grab, which the Linux backend builds its session on.
class KeyboardGrabber {
 public:
  virtual ~KeyboardGrabber() = default;
  virtual bool available() const = 0;
  // Grabs the keyboard for the shell's main window; `on_broken` runs on the main
  // queue when someone else takes the grab away.
  virtual common::Status grab(std::function<void(const std::string&)> on_broken) = 0;
  virtual void release() = 0;
};

std::shared_ptr<SessionBackend> make_grab_backend(std::shared_ptr<KeyboardGrabber> grabber);

// Wiring, done once by setup before any begin: the backend, and how to post work to the main queue.
void set_backend(std::shared_ptr<SessionBackend> backend);
void set_main_queue(std::function<void(std::function<void()>)> post);

// ---- waiters ----
common::Status begin_attempt(std::chrono::milliseconds timeout);
common::Status begin_blocking(std::chrono::milliseconds timeout,
                              std::chrono::milliseconds retry_pause = std::chrono::milliseconds(1500));
common::Status end_blocking(std::chrono::milliseconds timeout);
void log(const std::string& message);

// What the event callback needs of the application: events to pages and closing the dictionary windows.
struct AppHooks {
  std::function<void(const std::string& event, const std::string& payload_json)> emit_all;
  std::function<void(const std::string& reason)> close_all_vendor_windows;
};
// Set-once cell: a value already there stays.
void set_app(AppHooks hooks);

}  // namespace aac

extern "C" void aac_on_aac_event(std::int32_t code, const char* message);
namespace aac {
inline void on_aac_event(std::int32_t code, const char* message) { aac_on_aac_event(code, message); }
}  // namespace aac
