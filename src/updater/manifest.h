// The release manifest: one JSON object naming the newest version, when it was
// published, its notes, and per platform the package's URL and minisign signature.
//   {"version": "1.0.31", "pub_date": "2025-01-20T09:00:00Z", "notes": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…/app.tar.gz", "signature": "<.minisig text>"}}}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace updater {

struct Update {
  std::string version;
  std::string pub_date;
  std::string notes;
  std::string url;
  std::string signature;  // the text of the package's .minisig file
};

// This build's entry in "platforms": "linux-" and the processor ("x86_64", "aarch64").
std::string platform_key();

// The update the manifest offers, or none when its version is not newer than
// `running_version`; an error when the manifest is malformed or has no package
// for `platform`.
common::Result<std::optional<Update>> read_manifest(std::string_view json, std::string_view running_version,
                                                    std::string_view platform);

// a is a newer version than b (both must read as versions); a pre-release comes
// before its release.
bool newer(std::string_view a, std::string_view b);

}  // namespace updater
