#include "updater/package.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace updater {

std::uint64_t room(std::uint64_t available, std::uint64_t keep_free, std::uint64_t limit) {
  const std::uint64_t spare = available > keep_free ? available - keep_free : 0;
  return std::min(spare, limit);
}

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(s.f_bavail) * static_cast<std::uint64_t>(s.f_frsize);
}

bool begins_like_package(std::string_view head) {
  return head.size() >= kPackageMagicBytes && static_cast<unsigned char>(head[0]) == 0x1f &&
         static_cast<unsigned char>(head[1]) == 0x8b;
}

}  // namespace updater
