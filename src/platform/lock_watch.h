// What the writing-phase grab watchdog does on each look at the desktop, as pure
// decisions (the X11 half that carries them out is x11_lock.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace platform::lock_watch {

// What the watchdog saw, once per look.
struct Seen {
  bool own_grab_elsewhere = false;  // one of the shell's own popups or drags holds the seat
  bool button_down = false;         // a pointer button is held (a selection or a drag may be starting)
  bool viewable = true;             // the locked window is mapped, not iconified, on this workspace
  bool focus_foreign = false;       // the keyboard focus is on another client's window
  bool lost = false;                // the grab is known to be gone (broken, or the last re-grab failed)
  std::int64_t lost_for_ms = 0;     // how long it has been gone
};

enum class Step {
  Wait,         // leave the seat alone for now
  Regrab,       // take (or refresh) the grab on every seat
  GrabKeyboard, // take (or refresh) the keyboard only, leaving the pointer to the held button
  Restore,      // show the window again, then re-grab
  TakeFocus,    // focus back to the locked window, then refresh the grab
  Interrupted,  // the grab could not be taken back in time: the session is interrupted
};

// How long a lost grab may take to come back (the window manager remapping or
// deiconifying the window) before it counts as an interruption.
inline constexpr std::int64_t kGraceMs = 1000;

Step next(const Seen& s);

// Whether an XKB private action (type, and its 7 data bytes) is one of the
// server's grab-breaking actions: "Ungrab" drops every grab, "ClsGrb" kills the
// grabbing clients. The server compares case-insensitively.
bool breaks_grabs(std::uint8_t type, std::string_view data);

// Where a key action stood: the keyboard, the key and the action's place on it.
struct KeySlot {
  int device = 0;
  int key = 0;
  int index = 0;
  bool operator==(const KeySlot&) const = default;
};

// Which of the actions taken out (listed oldest first) go back at the end of
// the writing phase: for each slot the newest one taken out (after a map loaded
// meanwhile lost its actions again, that map's), and only into a slot that is
// still empty (a map loaded since keeps the action it put there).
std::vector<std::size_t> to_restore(const std::vector<KeySlot>& taken_out,
                                    const std::function<bool(const KeySlot&)>& empty_now);

}  // namespace platform::lock_watch
