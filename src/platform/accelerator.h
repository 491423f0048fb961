// Keyboard accelerators ("cmd+q", "Cmd+P"): parsing, and how a logical
// accelerator maps to physical keys on Linux, where Command is the Control key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The quit shortcut ("Cmd+Q") as pupils find it on this platform's keyboard,
// for the texts they read; log lines keep the logical name.
inline constexpr std::string_view kQuitKeyLabel = "Ctrl+Q";

enum Modifier : std::uint8_t {
  kShift = 1 << 0,
  kControl = 1 << 1,
  kAlt = 1 << 2,
  kSuper = 1 << 3,  // the Command key
  kMeta = 1 << 4,
};

struct Accelerator {
  std::uint8_t modifiers = 0;  // as registered, logical
  std::string code;            // W3C UI Events code name: "KeyQ", "Digit1", "F5"
  char32_t key = 0;            // lower-case character for letters and digits, else 0

  // The physical modifiers that press it on this platform: Super/Meta (Command) -> Control.
  std::uint8_t physical_modifiers() const;
  bool operator==(const Accelerator& o) const { return modifiers == o.modifiers && code == o.code; }
};

// Case-insensitive "mod+mod+key"; modifiers cmd/command/super/meta, ctrl/control,
// alt/option, shift, cmdorctrl/commandorcontrol. Unknown parts give none.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace platform
