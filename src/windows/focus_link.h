// What the secondary windows ask of the focus session: whether a shell window
// has focus, the grace after a focused window is hidden, whether a focus session
// runs, and the resource window's cover on its build and reuse. The focus
// session's answers come with the shell's state built at start-up and are
// handed to each call; the windows keep no table of their own.
//
// Window events (focus changes, moves and sizes, a window's end) reach the
// focus session through the run events, for every window alike, so none of
// them passes through here.
#pragma once

#include <cstdint>

namespace windows {

class FocusLink {
 public:
  virtual ~FocusLink() = default;
  // Any shell window but the clock has focus. Any thread.
  virtual bool any_window_focused() const = 0;
  // A focused window is going away: the focus loss it causes is no departure.
  virtual void begin_teardown_grace() = 0;
  // The grace's end in Unix milliseconds (0: none yet). Any thread.
  virtual std::uint64_t teardown_until_ms() const = 0;
  // A focus session runs. Any thread.
  virtual bool running() const = 0;
  // The resource window was built: its pages' cover messages reach the cover.
  virtual void cover_install() = 0;
  // The resource window shows a new page: the cover lets go.
  virtual void cover_leave() = 0;
};

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix_ms();

}  // namespace windows
