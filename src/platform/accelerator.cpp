/*
 * Turns accelerator text such as "Cmd+Shift+Q" into logical modifier bits, a UI Events code and,
 * for letters and digits, a lower-case key, and maps those modifiers to the physical keys this
 * platform presses. Matching a key press to a parsed accelerator goes through
 * physical_modifiers().
 */
#include "platform/accelerator.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace platform {

std::uint8_t Accelerator::physical_modifiers() const {
  std::uint8_t m = modifiers & (kShift | kControl | kAlt);
  // Super and Meta both fold into Control, e.g. kSuper|kShift (9) gives kShift|kControl (3).
  if (modifiers & (kSuper | kMeta)) m |= kControl;
  return m;
}

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  std::vector<std::string> parts;
  std::string cur;
  // Whitespace is dropped and letters lower-cased, so "Cmd + Q" parses like "cmd+q".
  for (char c : text) {
    if (c == '+') {
      parts.push_back(cur);
      cur.clear();
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  parts.push_back(cur);
  // A trailing "+" such as "cmd+" leaves an empty last part and is refused.
  if (parts.empty() || parts.back().empty()) return std::nullopt;
  Accelerator a;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& p = parts[i];
    if (p == "cmd" || p == "command" || p == "super")
      a.modifiers |= kSuper;
    else if (p == "meta")
      a.modifiers |= kMeta;
    else if (p == "ctrl" || p == "control")
      a.modifiers |= kControl;
    else if (p == "alt" || p == "option")
      a.modifiers |= kAlt;
    else if (p == "shift")
      a.modifiers |= kShift;
    else if (p == "cmdorctrl" || p == "commandorcontrol")
      a.modifiers |= kSuper;
    else
      return std::nullopt;
  }
  const auto& k = parts.back();
  if (k.size() == 1 && std::isalpha(static_cast<unsigned char>(k[0]))) {
    a.key = static_cast<char32_t>(k[0]);
    // "q" gives key 'q' and code "KeyQ".
    a.code = "Key";
    a.code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(k[0]))));
  } else if (k.size() == 1 && std::isdigit(static_cast<unsigned char>(k[0]))) {
    a.key = static_cast<char32_t>(k[0]);
    a.code = "Digit";
    a.code += k;
  } else if (k.size() >= 2 && k[0] == 'f' &&
             std::all_of(k.begin() + 1, k.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // Function keys keep key 0, so only code and modifiers identify them.
    a.code = "F";
    a.code += k.substr(1);
  } else if (k == "escape" || k == "esc") {
    a.code = "Escape";
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace platform
