// The Safe Exam Browser door: what the shell can do with an exam-browser hand-over
// (nothing on this platform) and the checks a configuration URL must pass first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/log_sink.h"
#include "common/result.h"

namespace windows::seb_gateway {

struct SebStatus {
  std::string platform = "macos";
  bool installed = false;
  std::optional<std::string> version;
  bool handler = false;
};

// {"platform":…,"installed":…,"version":…,"handler":…}, keys in this order.
nlohmann::ordered_json to_json(const SebStatus& status);
// Field by field for the log: SebStatus { platform: "macos", installed: false, version: None, handler: false }
std::string debug_text(const SebStatus& status);

// Accepts a "sebs" URL of the maker's production or staging web host whose path is
// a ".seb" file under "/seb/", without query or fragment; else the refusal text.
common::Status launch_url_allowed(std::string_view url);

// The IPC commands' bodies. The door is closed here: `launch_seb` always refuses.
SebStatus seb_status(const common::LogSink& log = debug_log);
common::Status launch_seb(std::string_view url, const common::LogSink& log = debug_log);

}  // namespace windows::seb_gateway
