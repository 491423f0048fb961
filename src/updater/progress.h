// What the update window shows: the progress payload of "oppdaterer-framdrift",
// which chunk events are worth sending, and the counting of the stall watch and
// the rate floor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace updater {

struct Progress {
  std::string percent_text;
  std::string message;
  bool indeterminate = false;
  bool operator==(const Progress&) const = default;
};

// Whole percentage of downloaded/total (capped at 100, halves to even); without a
// total, the sliding bar.
Progress progress(std::uint64_t downloaded, std::optional<std::uint64_t> total);
Progress stall_notice();
Progress installing();
Progress finished();

// {"percentText":…,"message":…,"indeterminate":…} in that order: the page is
// sent the keys as they stand here.
nlohmann::ordered_json to_json(const Progress& p);
std::string to_json_text(const Progress& p);

// Sends the first chunk's progress, any change of the whole percentage, and the
// progress after a stall notice; nothing else.
class ProgressGate {
 public:
  bool should_send(const Progress& p, bool notice_was_shown);

 private:
  std::optional<std::string> last_sent_;
};

// No data for `notice` shows the notice (once per installation); no data for `error` fails.
class StallWatch {
 public:
  enum class Step { Continue, SendNotice, Fail };
  StallWatch(std::chrono::milliseconds notice, std::chrono::milliseconds error) : notice_(notice), error_(error) {}
  // `elapsed` since the task began; `last_data` when the most recent chunk came (0 before the first).
  Step tick(std::chrono::milliseconds elapsed, std::chrono::milliseconds last_data);
  std::chrono::milliseconds error_limit() const { return error_; }

 private:
  std::chrono::milliseconds notice_, error_;
  bool notice_sent_ = false;
};

// Fails a download that brings fewer than `bytes` in a whole `window`: a trickle
// of a byte now and then keeps the stall watch quiet and would hold the launch
// until the cap. The window is longer than the stall watch's limit, so that a
// download that stops altogether still fails as stalled.
class RateFloor {
 public:
  RateFloor(std::uint64_t bytes, std::chrono::milliseconds window) : bytes_(bytes), window_(window) {}
  // `elapsed` since the task began; `downloaded` the bytes received by then.
  bool too_slow(std::chrono::milliseconds elapsed, std::uint64_t downloaded);

 private:
  std::uint64_t bytes_;
  std::chrono::milliseconds window_;
  std::chrono::milliseconds window_start_{0};
  std::uint64_t at_window_start_ = 0;
};

}  // namespace updater
