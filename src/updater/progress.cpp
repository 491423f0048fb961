/*
 * Builds the payloads the update window is sent and the counters that decide when to send them or
 * give up. progress turns byte counts into a whole percentage, ProgressGate drops repeats of the
 * same percentage, StallWatch times the gap since the last chunk, and RateFloor counts bytes per
 * window. Each counter keeps its own state and is fed elapsed time by its caller.
 */
#include "updater/progress.h"

#include <cmath>

#include "platform/accelerator.h"

namespace updater {

Progress progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  // No total, or a total of zero, gives the sliding bar with no percentage, which also keeps the
  // division below from dividing by zero.
  if (!total || *total == 0) return {"", "Laster ned…", true};
  double pct = static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
  // More bytes than announced still reads 100; 1 of 8 gives 12.5, which lrint rounds to 12.
  if (pct > 100.0) pct = 100.0;
  // The default rounding mode sends an exact half to the even neighbour.
  const long whole = std::lrint(pct);
  const std::string n = std::to_string(whole);
  return {n + "%", "Laster ned… " + n + " %", false};
}

Progress stall_notice() {
  return {"", "Dette tar lengre tid enn vanlig. Du kan avslutte med " + std::string(platform::kQuitKeyLabel) +
                  " og prøve igjen senere.",
          true};
}
Progress installing() { return {"", "Installerer…", true}; }
Progress finished() { return {"100%", "Ferdig. Starter på nytt…", false}; }

nlohmann::ordered_json to_json(const Progress& p) {
  return {{"percentText", p.percent_text}, {"message", p.message}, {"indeterminate", p.indeterminate}};
}

std::string to_json_text(const Progress& p) { return to_json(p).dump(); }

bool ProgressGate::should_send(const Progress& p, bool notice_was_shown) {
  // The first call always sends because nothing has been sent yet; a repeated percentage is sent
  // again only right after a stall notice.
  if (last_sent_ && !notice_was_shown && *last_sent_ == p.percent_text) return false;
  last_sent_ = p.percent_text;
  return true;
}

StallWatch::Step StallWatch::tick(std::chrono::milliseconds elapsed, std::chrono::milliseconds last_data) {
  // The idle time is clamped at zero so that a chunk stamped later than elapsed never makes it
  // negative.
  const auto idle = elapsed > last_data ? elapsed - last_data : std::chrono::milliseconds(0);
  // Fail is tested first, so an idle time past both limits fails even if the notice was never
  // sent.
  if (idle >= error_) return Step::Fail;
  if (idle >= notice_ && !notice_sent_) {
    notice_sent_ = true;
    return Step::SendNotice;
  }
  return Step::Continue;
}

bool RateFloor::too_slow(std::chrono::milliseconds elapsed, std::uint64_t downloaded) {
  // Nothing is judged until a whole window has passed; then a window with fewer than bytes_ fails,
  // and a good one starts the next window at elapsed.
  if (elapsed - window_start_ < window_) return false;
  if (downloaded - at_window_start_ < bytes_) return true;
  window_start_ = elapsed;
  at_window_start_ = downloaded;
  return false;
}

}  // namespace updater
