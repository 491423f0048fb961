// The resource window's cover: when the page in "Ressurs" wants the whole screen
// (a quiz in a fixed full-window layout, or native full screen), its cover script
// says so, and the shell pins the window over the monitor it stands on, with the
// focus-session clock kept above it, until the page lets go.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fokus/session.h"

namespace fokus::cover {

// The script-message handler the cover script posts to, on the resource window's own web view only.
inline constexpr std::string_view kHandlerName = "ostrelinCover";
inline constexpr std::size_t kPageLogChars = 200;
// The resource window's smallest content size once the cover is off.
inline constexpr Size kMinimumSize{1024, 600};

struct Frame {
  Position position;  // outer top-left corner, physical pixels
  Size size;          // content size, physical pixels
  bool operator==(const Frame&) const = default;
};

struct State {
  std::optional<Frame> saved;     // the window before the cover
  std::optional<Monitor> target;  // the monitor being covered
  bool active = false;
  // The shell is itself moving and sizing the window: hold stands back.
  bool applying = false;
};

// The text a "log:" message asks to log: the rest read as UTF-8 (bad bytes as
// U+FFFD), cut to its first 200 characters, with line breaks and other control
// characters escaped so that a page cannot write lines of its own into the log.
// None for any other message.
std::optional<std::string> page_log_text(std::string_view body);

// The centre of a frame, saturating at the 32-bit limits.
Position centre(Position position, Size size);
// The first monitor, in list order, that holds the point.
std::optional<Monitor> monitor_holding(Position point, const std::vector<Monitor>& monitors);
// Within 1 pixel of the target in position and size.
bool in_place(const Frame& frame, const Monitor& target);

class Cover {
 public:
  explicit Cover(Deps deps);

  // A message from the cover script: "1" covers, "log:..." logs, anything else uncovers.
  void did_receive(std::string_view body);
  // The resource window moved or was resized: pin it back while covered.
  void hold();
  // Cover off: the window goes back to its earlier frame. Also when the page
  // opens a new resource in the window.
  void leave();
  // The resource window is gone: forget the state, touch nothing.
  void reset();

  State state() const;

 private:
  std::optional<Monitor> monitor_frame();
  std::optional<Frame> read_frame();
  void allow_minimise(bool on);
  void set_applying(bool on);

  Deps deps_;
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace fokus::cover
