#include "platform/lock_watch.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace platform::lock_watch {

Step next(const Seen& s) {
  // A grab gone for longer than the grace time is reported even when the
  // window is hidden: waiting longer only lets more keys reach other clients.
  if (s.lost && s.lost_for_ms >= kGraceMs) return Step::Interrupted;
  // The shell's own popup or drag gives the seat back when it ends; taking it
  // earlier would break the popup.
  if (s.own_grab_elsewhere) return Step::Wait;
  if (!s.viewable) return Step::Restore;
  // A pointer grab taken while a button is held would turn the page's own
  // implicit grab (a selection, a drag about to start) into ours; the keyboard
  // has no such grab to spoil and must not wait for the button. A lost grab
  // cannot wait either.
  if (s.button_down && !s.lost) return Step::GrabKeyboard;
  if (s.focus_foreign) return Step::TakeFocus;
  return Step::Regrab;
}

bool breaks_grabs(std::uint8_t type, std::string_view data) {
  constexpr std::uint8_t kXFree86Private = 0x86;
  if (type != kXFree86Private) return false;
  const auto end = data.find('\0');
  std::string text(data.substr(0, end));
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "ungrab" || text == "clsgrb";
}

std::vector<std::size_t> to_restore(const std::vector<KeySlot>& taken_out,
                                    const std::function<bool(const KeySlot&)>& empty_now) {
  std::vector<std::size_t> out;
  std::vector<KeySlot> decided;
  for (std::size_t i = taken_out.size(); i-- > 0;) {
    const KeySlot& slot = taken_out[i];
    if (std::find(decided.begin(), decided.end(), slot) != decided.end()) continue;
    decided.push_back(slot);
    if (empty_now(slot)) out.push_back(i);
  }
  return out;
}

}  // namespace platform::lock_watch
