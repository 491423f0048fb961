/*
 * Keeps a launcher script and a desktop entry in the user's folders pointing at the given bundle.
 * user_places derives the two paths. launcher_script and entry_text build the file texts, and
 * exec_argument escapes the launcher path for Exec. put rewrites a file only when its text or
 * permission bits differ. point_at writes both files, and keep_pointing_at calls it, logs the
 * outcome and refreshes the desktop database only after a change.
 */
#include "mover/desktop_entry.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "common/debug_log.h"
#include "common/files.h"
#include "config/deployment.h"
#include "mover/children.h"
#include "mover/desktop_entry_template.h"
#include "platform/bundle.h"

namespace mover::desktop_entry {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Refreshes the folder's cache of which entry handles which link scheme.
constexpr const char* kUpdateDesktopDatabase = "/usr/bin/update-desktop-database";

// Bytes 0x80 and above pass, so UTF-8 paths are allowed; only C0 controls and DEL are refused.
bool has_control(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// The characters that let a path go into Exec unquoted.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

// The search resumes after the inserted text, so a replacement containing the pattern, such as "'"
// becoming "'\\''", is not rescanned and cannot loop.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Writes `text` at `path` unless it is there already with these permission bits.
common::Result<bool> put(const fs::path& path, const std::string& text, mode_t mode) {
  // Nothing is written only when the file reads back identical and its permission bits, setuid,
  // setgid and sticky included, equal the mode exactly; a failed read or stat falls through to a
  // rewrite.
  std::string now;
  struct stat st {};
  if (common::read_whole_file(path, now) == 0 && now == text && ::stat(path.c_str(), &st) == 0 &&
      (st.st_mode & 07777) == mode)
    return false;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return common::err(path.parent_path().string() + ": " + ec.message());
  // The mode is exact whatever the process's file-creation mask says.
  if (auto st2 = common::write_file_atomically(path, text, {mode, ""}); !st2.ok()) return common::err(st2.error());
  // A chmod failure is reported even though the new text is already in place.
  if (::chmod(path.c_str(), mode) != 0) return common::err(path.string() + ": " + common::errno_text(errno));
  return true;
}

}  // namespace

// Example: an application data folder of ~/.local/share/X gives the entry
// ~/.local/share/applications/<identifier>.desktop.
std::optional<Places> user_places(const platform::Paths& paths) {
  if (!paths.home || !paths.app_data) return std::nullopt;
  return Places{*paths.home / ".local" / "bin" / config::kExecutableName,
                paths.app_data->parent_path() / "applications" /
                    (std::string(config::kBundleIdentifier) + ".desktop")};
}

// Any character outside the plain set quotes the whole path. "/home/a b/x" becomes "\"/home/a
// b/x\"", and "/a$b" becomes "/a" followed by two backslashes and "$b", all inside quotes.
std::optional<std::string> exec_argument(std::string_view path) {
  if (path.empty() || has_control(path)) return std::nullopt;
  bool quote = false;
  for (char c : path) quote = quote || !plain(c);
  if (!quote) return std::string(path);
  // Quoted: ", `, $ and \ take a backslash, and that backslash (like any) is
  // itself escaped by the format's string rule; % is doubled for the field codes.
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '\\': out += "\\\\\\\\"; break;
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Inside single quotes only "'" needs care: each becomes '\'' (close, escaped quote, reopen), so
// /x/it's is written as '/x/it'\''s'. "$@" passes every argument through unchanged.
std::string launcher_script(std::string_view binary) {
  return "#!/bin/sh\n# Starts " + std::string(config::kProductName) + " (the desktop entry " +
         config::kBundleIdentifier + ".desktop runs this).\nexec '" + replace_all(std::string(binary), "'", "'\\''") +
         "' \"$@\"\n";
}

// The icon path is not quoted; only its backslashes are doubled for the string rule. Control
// characters in either path give none.
std::optional<std::string> entry_text(std::string_view launcher, std::string_view icon) {
  const auto exec = exec_argument(launcher);
  if (!exec || has_control(icon)) return std::nullopt;
  std::string text = kTemplate;
  text = replace_all(text, "@OSTRELIN_PRODUCT_NAME@", config::kProductName);
  text = replace_all(text, "@OSTRELIN_EXEC@", *exec);
  text = replace_all(text, "@OSTRELIN_ICON@", replace_all(std::string(icon), "\\", "\\\\"));
  return replace_all(text, "@OSTRELIN_WM_CLASS@", config::kBundleIdentifier);
}

// Both paths are validated before anything is written. The launcher is written before the entry,
// so a failure on the entry leaves the new launcher in place. The result is true if either file
// changed.
common::Result<bool> point_at(const fs::path& bundle, const Places& places) {
  const fs::path binary = platform::bundle::binary(bundle, config::kExecutableName);
  const fs::path icon = platform::bundle::resources(bundle) / (std::string(config::kBundleIdentifier) + ".svg");
  const auto entry = entry_text(places.launcher.native(), icon.native());
  if (!entry || has_control(binary.native())) return common::err("a path that no desktop entry can name");
  auto launcher = put(places.launcher, launcher_script(binary.native()), 0755);
  if (!launcher.ok()) return launcher;
  auto written = put(places.entry, *entry, 0644);
  if (!written.ok()) return written;
  return launcher.value() || written.value();
}

void keep_pointing_at(const fs::path& bundle, const Places& places) {
  const auto changed = point_at(bundle, places);
  if (!changed.ok()) {
    debug_log("[Move] desktop entry left as it was (" + changed.error() + ")");
    return;
  }
  // An unchanged entry needs no database refresh.
  if (!changed.value()) return;
  debug_log("[Move] desktop entry " + places.entry.string() + " now starts " + bundle.string());
  std::error_code ec;
  // A system without the tool skips the refresh silently; the refresh is bounded at ten seconds
  // and its failure is only logged.
  if (!fs::exists(kUpdateDesktopDatabase, ec)) return;
  const auto refreshed = run_command_bounded({kUpdateDesktopDatabase, {places.entry.parent_path().string()}, {}},
                                             "update-desktop-database", 10s);
  if (!refreshed.ok()) debug_log("[Move] desktop database not refreshed (" + refreshed.error() + ")");
}

}  // namespace mover::desktop_entry
