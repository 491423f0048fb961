/*
 * Locates and reads an application bundle laid out as "<name>.app/Contents". root_of cuts the
 * bundle root out of an executable's path, and the small path helpers build the Info.plist,
 * Resources and MacOS paths under that root. plist_string reads a top-level string key from the
 * property list with libplist, and short_version and binary are built on it.
 * is_copy_of_this_application combines these pieces: it matches a peer executable by file identity
 * first, and otherwise by its bundle's identifier and the binary that bundle names.
 */
#include "platform/bundle.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <limits>
#include <memory>

#include "common/files.h"
#include "common/text.h"
#include "platform/process.h"

namespace platform::bundle {

namespace fs = std::filesystem;

std::optional<std::string> root_of(std::string_view executable_path) {
  const std::string text = common::utf8_lossy(executable_path);
  const auto at = text.find(kExecutableMarker);
  if (at == std::string::npos) return std::nullopt;
  // The marker begins with ".app", so adding its four characters keeps them in the result:
  // "/opt/X.app/Contents/MacOS/x" gives "/opt/X.app".
  return text.substr(0, at + 4);  // up to and including ".app"
}

fs::path info_plist(const fs::path& bundle) { return bundle / "Contents" / "Info.plist"; }
fs::path resources(const fs::path& bundle) { return bundle / "Contents" / "Resources"; }
fs::path executable(const fs::path& bundle, std::string_view name) { return bundle / "Contents" / "MacOS" / name; }

std::optional<std::string> plist_string_of(std::string_view bytes, const char* key) {
  // Empty input is turned away before parsing, and so is a size that does not fit the uint32_t
  // length libplist takes.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  // From here on, every return below frees the parsed tree through this owner.
  const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(root, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  if (!value) return std::nullopt;
  std::string out(value);
  // libplist hands back an allocated copy of the string, so it is freed once it has been copied
  // into out.
  free(value);
  return out;
}

std::optional<std::string> plist_string(const fs::path& plist, const char* key) {
  std::string bytes;
  if (common::read_whole_file(plist, bytes) != 0) return std::nullopt;
  return plist_string_of(bytes, key);
}

std::optional<std::string> short_version(const fs::path& bundle) {
  return plist_string(info_plist(bundle), "CFBundleShortVersionString");
}

fs::path binary(const fs::path& bundle, std::string_view fallback) {
  auto name = plist_string(info_plist(bundle), "CFBundleExecutable");
  // A name with a slash or a dot-only name would lead out of Contents/MacOS.
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
    return executable(bundle, fallback);
  return executable(bundle, *name);
}

std::optional<fs::path> running() {
  const auto& exe = executable_path();
  if (!exe) return std::nullopt;
  auto root = root_of(exe->native());
  if (!root) return std::nullopt;
  return fs::path(*root);
}

bool is_copy_of_this_application(const fs::path& peer_exe, const fs::path& own_exe, std::string_view app_id) {
  struct stat a{}, b{};
  if (::stat(peer_exe.c_str(), &a) != 0) return false;
  // The same device and inode mean the very same file, even when it is reached by another path or
  // link.
  if (::stat(own_exe.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  // Another copy: the binary that its bundle's Info.plist names, in a bundle of this identifier.
  std::error_code ec;
  // A /proc/<pid>/exe link is followed one level, to the path of the binary it names.
  std::string path = fs::is_symlink(peer_exe, ec) ? fs::read_symlink(peer_exe, ec).string() : peer_exe.string();
  if (ec) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends " (deleted)" to the link target of a replaced binary; cutting it lets the
  // path match the one the bundle names.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const auto root = root_of(path);
  if (!root) return false;
  const auto id = plist_string(info_plist(*root), "CFBundleIdentifier");
  if (!id || *id != app_id) return false;
  // With an empty fallback, a bundle without a usable CFBundleExecutable yields the MacOS folder
  // itself, which never equals a binary's path.
  return binary(*root, "") == fs::path(path);
}

}  // namespace platform::bundle
