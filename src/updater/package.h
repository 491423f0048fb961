// What an update package may cost: how a package begins, and the bounds on what
// downloading it may write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace updater {

struct PackageBounds {
  // A bundle packs to some tens of MiB; this leaves room to grow and stops a
  // server that sends without end.
  std::uint64_t download_bytes = 512ull << 20;
  // Left free on the file system of the installation folder, for the pupil's
  // answers and everything else that lives there.
  std::uint64_t keep_free = 512ull << 20;
};

// The bytes that may be written beside `available` free bytes: at most `limit`,
// and never into the last `keep_free`.
std::uint64_t room(std::uint64_t available, std::uint64_t keep_free, std::uint64_t limit);

// Free bytes for an unprivileged user on the file system holding `folder`.
std::optional<std::uint64_t> available_bytes(const std::filesystem::path& folder);

// A package is a gzip-compressed tar; anything else is refused by its first bytes.
inline constexpr std::size_t kPackageMagicBytes = 2;
bool begins_like_package(std::string_view head);

}  // namespace updater
