// Update at launch: ask the release channel of this environment for a newer
// version (at most 5 s), and when there is one, install it with a small progress
// window before anything else and restart.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/app.h"
#include "updater/facility.h"
#include "updater/progress.h"

namespace updater {

// The release channels: each environment's origin and its manifest URL.
struct Channels {
  std::string prod_origin, staging_origin;
  std::string prod_manifest, staging_manifest;
};
// The deployment's manifests beside the given origins (a test build may point them elsewhere).
Channels channels(std::string prod_origin, std::string staging_origin);
// Exact, whole-text comparison of the base URL with the two origins.
std::optional<std::string> manifest_for(std::string_view base_url, const Channels& channels);

struct Limits {
  std::chrono::milliseconds check{5000};
  std::chrono::milliseconds stall_notice{15000};
  std::chrono::milliseconds stall_error{30000};
  std::chrono::milliseconds cap{600000};
  // At 8 KiB/s not even 5 MiB arrive within the cap, far less than a package:
  // a download that slow cannot end in time, and is given up a minute in.
  std::uint64_t rate_floor_bytes_per_s = 8192;
  std::chrono::milliseconds rate_window{60000};
};
// The limits of this build; a test build may shorten the stall limits, the rate window and the cap.
Limits limits();

// The value of `op`, or none when it gives none, fails, or has not finished in
// `limit`. A late operation finishes on its own thread and its result is dropped.
template <class T>
std::optional<T> bounded(std::chrono::milliseconds limit, std::function<common::Result<std::optional<T>>()> op) {
  auto answer = std::make_shared<std::promise<std::optional<T>>>();
  auto future = answer->get_future();
  try {
    std::thread([answer, op = std::move(op)] {
      auto r = op();
      answer->set_value(r.ok() ? std::move(r).value() : std::nullopt);
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::optional<Update> check_for_update(const std::string& manifest_url, const std::string& running_version,
                                       const Limits& limits);

// Why an update cannot be installed over this copy (it does not run from a
// bundle, or the bundle's folder is not writable for this user); none when it can.
std::optional<std::string> install_blocker(const std::optional<std::filesystem::path>& bundle,
                                           const std::function<bool(const std::filesystem::path&)>& writable);

// True when an update is being installed: setup must return at once.
// `bundle` is the copy an update would replace (this one's, none outside a bundle).
bool run_at_launch(platform::App& app, const std::string& base_url, const Channels& channels,
                   const std::string& running_version, const std::optional<std::filesystem::path>& bundle);

// Sends the progress to the update window only; a failure to send is ignored.
void push_progress(platform::App& app, const Progress& p);

// Downloads and installs the update over `bundle` (the running one), then
// restarts; after a failure, restarts with OSTRELIN_SKIP_UPDATE set. Never returns.
[[noreturn]] void install_task(platform::App& app, Update update, FacilityConfig config, Limits limits,
                               std::optional<std::filesystem::path> bundle);

// "[Update] FAILED ({error}) — restarting without the check"
std::string failure_line(std::string_view error);

}  // namespace updater
