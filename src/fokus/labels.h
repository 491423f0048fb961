// The clock-face words a page may pass when it starts a focus session: how the
// "labels" argument is read in each of its forms, and how the words are cleaned.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace fokus {

struct ClockLabels {
  std::string remaining;
  std::string elapsed;
  std::string new_session;  // holds "{{time}}"
  std::optional<std::string> goal_reached;  // holds "{{minutes}}"

  bool operator==(const ClockLabels&) const = default;

  // Trimmed words, or none when a required word is empty, longer than 40
  // characters, or newSession lacks its marker. A goal line that fails only
  // drops itself.
  static std::optional<ClockLabels> cleaned(const ClockLabels& given);

  // The "labels" object of the clock state; "goalReached" only when present.
  nlohmann::json to_json() const;
};

inline constexpr std::size_t kMaxLabelChars = 40;

// The "labels" argument: nullptr when the key was left out. JSON null and a
// left-out key give none; an object or an array of three or four words gives
// the words; anything else is refused with the reason for the argument error.
common::Result<std::optional<ClockLabels>> decode_labels(const nlohmann::json* value);

// The same from the argument's JSON text. A parsed JSON value has already kept
// only the last of two equal keys; the text still shows them, and a key given
// twice in the labels object is refused.
common::Result<std::optional<ClockLabels>> decode_labels_text(std::string_view text);

}  // namespace fokus
