/*
 * Computes the bounds and checks for installing an update package: bytes still free to write, a
 * file system's free space, a package's first bytes, an entry's installed mode, and whether a
 * link's target stays inside the bundle. None of these keeps state, and only available_bytes asks
 * the operating system.
 */
#include "updater/package.h"

#include <sys/statvfs.h>

#include <vector>

namespace updater {

std::uint64_t room(std::uint64_t available, std::uint64_t keep_free, std::uint64_t limit) {
  // Saturates at zero rather than wrapping: 1000 free with 300 kept gives 700 spare, so a limit of
  // 500 yields 500, while 100 free with 300 kept yields 0.
  const std::uint64_t spare = available > keep_free ? available - keep_free : 0;
  return std::min(spare, limit);
}

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& folder) {
  struct statvfs s {};
  // A failed statvfs gives none; otherwise free blocks for unprivileged users times the fragment
  // size.
  if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(s.f_bavail) * static_cast<std::uint64_t>(s.f_frsize);
}

bool begins_like_package(std::string_view head) {
  // The length test comes first, so a head shorter than kPackageMagicBytes is refused before
  // head[0] and head[1] are read.
  return head.size() >= kPackageMagicBytes && static_cast<unsigned char>(head[0]) == 0x1f &&
         static_cast<unsigned char>(head[1]) == 0x8b;
}

mode_t installed_mode(bool directory, mode_t packed) {
  // An execute bit for owner, group or other counts: packed 0700 gives 0755, packed 0640 gives
  // 0644.
  return directory || (packed & 0111) != 0 ? 0755 : 0644;
}

bool link_stays_inside(std::string_view link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Depth of the folder holding the link, below the bundle root.
  std::size_t depth = 0;
  {
    std::size_t start = 0;
    std::vector<std::string_view> parts;
    // The test start <= size runs once more after the last slash, so a trailing empty part is seen
    // and skipped; any ".." in the link's own path refuses it.
    while (start <= link.size()) {
      auto end = link.find('/', start);
      if (end == std::string_view::npos) end = link.size();
      const auto part = link.substr(start, end - start);
      if (part == "..") return false;
      if (!part.empty() && part != ".") parts.push_back(part);
      start = end + 1;
    }
    if (parts.empty()) return false;  // the root itself is never a link
    // For "Contents/Resources/x" there are three parts, so the link's folder lies two below the
    // root.
    depth = parts.size() - 1;
  }
  bool named = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const auto part = target.substr(start, end - start);
    if (part == "..") {
      // Each leading ".." uses up one level of depth; with depth 2, "../../a" passes, while
      // "../../../a" and "a/../b" are refused.
      if (named || depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace updater
