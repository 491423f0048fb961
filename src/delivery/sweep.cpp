/*
 * Deletes leftover temporary files at start-up from the Ostrelin delivery folder, the copies
 * folder, the application data folder and its resources folder, and the temp folder. Each folder
 * is paired with a name predicate for its temporary names, including the renderer's dot-prefixed
 * side files. sweep_folder then removes only regular files owned by the effective user that match.
 * In shared folders it also requires the file to have gone untouched for kSharedFolderQuiet.
 */
#include "delivery/sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/debug_log.h"
#include "common/files.h"
#include "common/text.h"
#include "delivery/commands.h"
#include "delivery/files.h"

namespace delivery {
namespace {

namespace fs = std::filesystem;
using NamePredicate = std::function<bool(std::string_view)>;

bool is_random_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool all_random(std::string_view s) {
  for (char c : s)
    if (!is_random_char(c)) return false;
  return true;
}

// The renderer has written its output beside the target as "." + target name +
// "." + six random characters; this is the target's name, when it is one of those.
std::optional<std::string_view> renderer_target(std::string_view name) {
  // Example: ".a.pdf.Ab12cd" has size 13, and name[6] is the dot before six alphanumerics, so the
  // target is substr(1, 5) = "a.pdf". The minimum size of 9 leaves a target of at least one
  // character.
  if (name.size() < 9 || name.front() != '.' || name[name.size() - 7] != '.') return std::nullopt;
  if (!all_random(name.substr(name.size() - 6))) return std::nullopt;
  return name.substr(1, name.size() - 8);
}

// Conversion's temporaries: ".tmp" + six random characters + ".docx" or ".pdf".
bool is_conversion_temp_name(std::string_view name) {
  // Example: ".tmpAb12cd.pdf" is 4 + 6 + 4 = 14 characters and matches.
  for (std::string_view ext : {".docx", ".pdf"})
    if (name.size() == 4 + 6 + ext.size() && name.starts_with(".tmp") && name.ends_with(ext) &&
        all_random(name.substr(4, 6)))
      return true;
  return false;
}

bool in_delivery_folder(std::string_view name) {
  if (is_delivery_temp_name(name)) return true;
  const auto target = renderer_target(name);
  // A renderer side file is swept only when its target is itself a delivery ".part.pdf" temporary.
  return target && target->ends_with(".part.pdf") && is_delivery_temp_name(*target);
}

bool in_temp_folder(std::string_view name) {
  if (is_conversion_temp_name(name)) return true;
  const auto target = renderer_target(name);
  return target && target->ends_with(".pdf") && is_conversion_temp_name(*target);
}

void sweep_folder(const fs::path& folder, const NamePredicate& ours, bool shared,
                  std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const fs::path p = entry.path();
    if (!ours(p.filename().native())) continue;
    struct stat st {};
    // lstat does not follow links, so a link with a temporary's name is skipped rather than
    // deleting what it points to.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (shared) {
      // mtime is read at whole-second resolution. A file touched more recently than
      // kSharedFolderQuiet is left, because it may still be in use.
      const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      if (now - mtime < kSharedFolderQuiet) continue;
    }
    if (::unlink(p.c_str()) == 0)
      debug_log("[Setup] stale temporary removed: " + common::escape_controls(files::path_text(p)));
  }
}

}  // namespace

void sweep_stale_temporaries(const platform::Paths& paths, std::chrono::system_clock::time_point now) {
  if (paths.documents) sweep_folder(*paths.documents / "Ostrelin", in_delivery_folder, false, now);
  // Copies go to Downloads when it is known, else to the home folder, so only that one folder is
  // swept.
  if (const auto& copies = paths.downloads ? paths.downloads : paths.home)
    sweep_folder(*copies, is_copy_temp_name, true, now);
  if (paths.app_data) {
    sweep_folder(*paths.app_data, common::is_atomic_temp_name, false, now);
    sweep_folder(*paths.app_data / "resources", common::is_atomic_temp_name, false, now);
  }
  fs::path temp = paths.temp;
  // An empty configured temp path falls back to the system's temp directory. If that also fails,
  // the path stays empty and no temp sweep runs.
  if (temp.empty()) {
    std::error_code ec;
    temp = fs::temp_directory_path(ec);
  }
  if (!temp.empty()) sweep_folder(temp, in_temp_folder, true, now);
}

}  // namespace delivery
