// The toolkit half of the desktop layer: the few things the core asks of a
// windowing toolkit (GTK/WebKit in gtk_backend.cpp, a recording fake in the
// unit tests), and the events the toolkit reports back to the core. The core
// (core.h) holds everything else: windows by label, the IPC envelope and key,
// framework commands, event listeners, shortcuts, exit prevention.
//
// Every call in both directions happens on the main thread, except post().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/app.h"
#include "platform/envelope.h"

namespace platform {

// The name calls are posted to, and the private script world where that handler
// and the relay that posts to it live (see page_relay.js).
inline constexpr const char* kIpcHandler = "ostrelinIpc";
inline constexpr const char* kPrivateWorld = "ostrelin-shell";

// Reads up to `n` more bytes of a request's body into `into`; 0 at its end.
using BodyReader = std::function<std::size_t(std::uint8_t* into, std::size_t n)>;

// One change the core asks of a window.
struct WindowChange {
  enum class Kind {
    Show,
    Hide,
    Focus,           // raise and give it the keyboard
    Unminimize,
    Destroy,         // the toolkit reports Destroyed once it is gone
    Move,            // x, y in physical pixels
    KeepAbove,       // on
    EveryWorkspace,  // on
    Fullscreen,      // on
    SkipTaskbar,     // on
    Navigate,        // url
    StartDragging,   // the window follows the pointer until the button is released
    Resize,          // x, y: content width and height in physical pixels
    SizeLimits,      // min, max (physical pixels; none lifts the limit)
    Focusable,       // on
    Maximizable,     // on
    Minimizable,     // on
    Raise,           // to the top of its stacking layer
  };
  Kind kind;
  bool on = false;
  int x = 0, y = 0;
  std::string url{};
  std::optional<std::pair<int, int>> min{}, max{};
};

// Outer position and size in physical pixels.
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  int content_width = 0, content_height = 0;  // without the frame the window manager draws
  double scale = 1.0;
};

// What happens to a window's top-level document, as the web engine sees it.
struct DocumentEvent {
  enum class Kind {
    LoadStarted,     // a navigation began; the old document is still the one shown
    Committed,       // the new document replaced the old one
    Finished,        // the load ended, whatever its outcome (after Failed too)
    Failed,          // the load will not finish; before a commit the old document stays
    AddressChanged,  // the view names another address: within the document, or the one being loaded
  };
  Kind kind;
  std::string url;
  std::string origin{};  // Committed: the document's origin, serialised by the engine
  std::string error{};   // Failed: what the engine said went wrong
};

// A key of a window's keyboard: the key's lower-case character (0 for others)
// and the physical modifiers held.
struct KeyPress {
  char32_t key = 0;
  std::uint8_t modifiers = 0;
  bool pressed = true;
};

class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // Before a message posted to kIpcHandler is copied out of the page's value: the
  // first characters of its text (up to envelope::kHeadChars) and the lengths of
  // the text and of its packed strings, in characters. An answer text refuses it
  // (the page gets that answer); none lets it be read.
  virtual std::optional<std::string> message_head(const std::string& label, std::string_view head,
                                                  std::size_t text_chars, std::size_t packed_chars) = 0;
  // A message posted to kIpcHandler in the window; `reply` answers it once, with a
  // text, or with none when the window went away meanwhile (nothing is sent then).
  virtual void page_message(const std::string& label, envelope::Message message,
                            std::function<void(std::optional<std::string>)> reply) = 0;
  // A top-level navigation is about to start: false refuses it.
  virtual bool navigation(const std::string& label, const std::string& url) = 0;
  virtual void document(const std::string& label, const DocumentEvent& event) = 0;
  // Moved, Resized, Focused; Destroyed when the window is gone (the label is free again).
  virtual void window_event(const std::string& label, const WindowEvent& event) = 0;
  // The window manager asks the window to close: true when the shell refuses.
  virtual bool close_requested(const std::string& label) = 0;
  // True when the key was the shell's (a shortcut or a menu accelerator).
  virtual bool key(const std::string& label, const KeyPress& key) = 0;
  virtual void keyboard_grab_broken(const std::string& reason) = 0;
  // A request on the shell's scheme; a POST's body is read through `body`, as far
  // as the host wants it (request.body is left empty).
  virtual UriResponse scheme_request(UriRequest request, const BodyReader& body) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Builds the window and its web view; `scripts` run at the start of every
  // top-level document, in order, before the page's own, and `private_scripts` in
  // the same documents in kPrivateWorld, where kIpcHandler is. Loads spec.url.
  virtual common::Status open_window(const WindowSpec& spec, const std::vector<std::string>& scripts,
                                     const std::vector<std::string>& private_scripts) = 0;
  virtual void change_window(const std::string& label, const WindowChange& change) = 0;
  virtual std::optional<WindowGeometry> geometry(const std::string& label) const = 0;
  virtual std::vector<MonitorInfo> monitors() const = 0;
  // Messages posted by the window's pages to the named handler: their text, none when not a string.
  virtual common::Status add_message_handler(const std::string& label, const std::string& name,
                                             std::function<void(std::optional<std::string>)> handler) = 0;
  // Runs a script in the window's top-level document; `done` runs on the main
  // thread once the page has run it, or once it cannot.
  virtual void run_script(const std::string& label, const std::string& script, std::function<void()> done) = 0;

  // Any thread: runs `fn` on the main thread.
  virtual void post(std::function<void()> fn) = 0;
  // Any thread: runs `fn` on the main thread from a main-loop timer, no sooner than `delay`.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void on_signal(int signum, std::function<void()> fn) = 0;
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  [[noreturn]] virtual void exit_process(int code) = 0;
  // Starts the executable again and ends this process; returns only when the new
  // process could not start.
  virtual common::Status restart_process() = 0;
  // As App::hand_over; any thread.
  virtual common::Status hand_over_process(
      const std::filesystem::path& program,
      std::function<std::vector<std::string>(const std::vector<std::string>& links)> args_for,
      const std::vector<std::string>& unset_env, std::function<void()> before_exit) = 0;
  virtual std::vector<std::string> links_received() const = 0;

  virtual bool keyboard_grab_available() const = 0;
  virtual common::Status grab_keyboard(const std::string& label) = 0;
  virtual void release_keyboard() = 0;
};

}  // namespace platform
