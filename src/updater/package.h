// What an update package may hold and what installing it may cost: the modes
// every installed file gets, where links may point, how a package begins, and
// the bounds on what downloading and unpacking write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace updater {

struct PackageBounds {
  // A bundle packs to some tens of MiB; these leave room to grow and stop a
  // server that sends without end, or a package that unpacks without end.
  std::uint64_t download_bytes = 512ull << 20;
  std::uint64_t unpacked_bytes = 2ull << 30;
  std::uint64_t entries = 50000;
  std::chrono::milliseconds unpack_time{120000};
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

// The permission bits an installed entry gets, whatever the package says:
// folders and programs (any execute bit) 0755, other files 0644. No set-id or
// sticky bit, nothing writable by others: a copy installed by root serves every user.
mode_t installed_mode(bool directory, mode_t packed);

// A symbolic link at `link` (its path inside the bundle, "Contents/Resources")
// pointing at `target` stays inside the bundle. Only relative targets qualify,
// with every ".." at the front: a ".." after a name could climb out through
// another link.
bool link_stays_inside(std::string_view link, std::string_view target);

}  // namespace updater
