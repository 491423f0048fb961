// The update facility: reads a release manifest, downloads the package with its
// signature checked as the bytes arrive, unpacks the bundle into a hidden staging
// folder beside the installed one and swaps it in, as a move does.
// The package is a gzip-compressed tar holding one folder "<name>.app".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "updater/manifest.h"
#include "updater/package.h"

namespace updater {

struct FacilityConfig {
  std::string endpoint;                        // the manifest URL
  std::chrono::milliseconds request_limit{5000};  // the manifest request and any connection
  std::string running_version;
  std::string platform = platform_key();
  std::string public_key;  // minisign key line
  bool allow_http = false;  // plain HTTP: test builds only
  PackageBounds bounds;
};

// The update the endpoint offers, none when it offers nothing newer.
common::Result<std::optional<Update>> check(const FacilityConfig& config);

struct DownloadHooks {
  // Every chunk received: its length and the announced total size, if any.
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
  // The download is complete and installation is about to begin; false means the
  // installation was given up meanwhile, so nothing may be installed.
  std::function<bool()> on_complete;
  // Polled during the transfer; true ends it.
  std::function<bool()> cancelled;
};

// Downloads `update` into `file` (replaced, never through a link) and checks its signature
// and the version that signature binds (the trusted comment's "version:" word
// must be the offered version, exactly). The body may take at most the bounds'
// download bytes and never the space kept free; a body that does not begin as a
// package ends the transfer. The file is removed again on failure.
common::Status download_verified(const FacilityConfig& config, const Update& update, const std::filesystem::path& file,
                                 DownloadHooks& hooks);

// Unpacks a package into `staging` (which must not exist) and checks that it
// holds a bundle of exactly version `version` with its binary. Every entry stays
// inside the bundle, links included; modes are the installed ones; what it writes
// is bounded in bytes (and by the space kept free), entries and time.
common::Status unpack_bundle(const std::filesystem::path& package, const std::filesystem::path& staging,
                             std::string_view version, const PackageBounds& bounds = {});

// The whole installation over the bundle at `bundle`: the old bundle stays in
// place until the new one is complete, and is restored if the swap fails.
common::Status download_and_install(const FacilityConfig& config, const Update& update,
                                    const std::filesystem::path& bundle, DownloadHooks& hooks);

}  // namespace updater
