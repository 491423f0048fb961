/*
 * Decides where the running bundle stands and what this launch does about it. classify places the
 * bundle by path prefix. version_parts and at_least compare dotted versions. choose_existing picks
 * between a system and a user installed copy, and decide turns the gathered Situation into an
 * Action. The render functions and decision_line turn inputs and result into one diagnostic line.
 * writable, is_self and log_failure are the only functions that touch the file system or the
 * streams; the rest keep no state and can be called in any order.
 */
#include "mover/decide.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/debug_log.h"
#include "common/text.h"
#include "platform/places.h"

namespace mover {

namespace fs = std::filesystem;

namespace {

// A prefix longer than s makes substr return all of s, which then differs from the prefix, so no
// bounds check is needed.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A single path component that may name a user or a volume.
bool plain_name(std::string_view n) { return !n.empty() && n.find('/') == std::string_view::npos && n != "." && n != ".."; }

// Skips leading white space one code point at a time and returns the rest unchanged, e.g. "
// \t/A.app/x" gives "/A.app/x"; a sequence cut short by the end of the text stops the scan.
std::string trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Decode one code point to test it; ASCII is the common case.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4. A stray continuation or invalid byte is taken as length 1, and the scan stops
    // there unless that byte decodes to exactly one white-space code point.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) break;
    const auto cps = common::utf8_decode(text.substr(i, len));
    if (cps.size() != 1 || !common::is_white_space(cps[0])) break;
    i += len;
  }
  return std::string(text.substr(i));
}

// A text of the decision line in double quotes, a quote or backslash escaped
// (JSON's escaping; the line is only read in the debug log).
std::string debug_quoted(std::string_view text) {
  // dump with no indentation and ensure_ascii off keeps non-ASCII text as it is; the replace
  // handler substitutes invalid UTF-8 instead of throwing, so rendering never fails.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The first root that prefixes the mount decides alone. The text after it must be exactly
// "<user>/<volume>": "ann/USB" passes, "ann" fails for lack of a slash, and "ann/USB/x" fails
// because "USB/x" holds one.
bool acceptable_mount(std::string_view mount) {
  for (const auto root : platform::places::kRemovableMediaRoots) {
    if (!starts_with(mount, root)) continue;
    const std::string_view rest = mount.substr(root.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    return plain_name(rest.substr(0, slash)) && plain_name(rest.substr(slash + 1));
  }
  return false;
}

// Arguments are scanned in order, so a later acceptable eject argument replaces an earlier one; a
// refused mount leaves any earlier accepted value untouched.
HandoverArgs parse_handover_args(const std::vector<std::string>& args) {
  HandoverArgs out;
  for (const auto& a : args) {
    if (a == kMovedFlag) out.started_by_move = true;
    if (starts_with(a, kEjectPrefix)) {
      const std::string_view mount = std::string_view(a).substr(kEjectPrefix.size());
      if (acceptable_mount(mount)) out.eject_mount = std::string(mount);
    }
  }
  return out;
}

// A null or non-UTF-8 HOME gives "". When canonicalising fails, the text is kept as given. Because
// trailing slashes are stripped, a HOME of "/" also ends up "".
std::string home_folder(const char* home_env) {
  std::string home = home_env && common::is_valid_utf8(home_env) ? home_env : "";
  std::error_code ec;
  if (!home.empty()) {
    const fs::path canon = fs::canonical(home, ec);
    if (!ec) home = common::utf8_lossy(canon.native());
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  return home;
}

// Checks run in a fixed order: the translocation marker anywhere wins, then the user folder, then
// the system folder, then the media roots. With an empty home, the user check is skipped so that a
// bare applications path cannot match. For a media root R, R+"ann/Vol/App.app" gives DiskImage
// with mount R+"ann/Vol". A bundle sitting directly at R+"ann/Vol" has no slash after the volume,
// so it falls through to the next root and finally to Other.
Location classify(std::string_view bundle, std::string_view home, std::string_view system_apps) {
  using K = Location::Kind;
  if (bundle.find(platform::places::kTranslocatedMarker) != std::string_view::npos) return {K::Translocated, {}};
  // The trailing "/" keeps a sibling folder whose name merely starts with the applications
  // folder's name from counting as inside it.
  if (!home.empty() && starts_with(bundle, std::string(home) + std::string(platform::places::kUserApplications) + "/"))
    return {K::UserApps, {}};
  if (starts_with(bundle, std::string(system_apps) + "/")) return {K::SystemApps, {}};
  for (const auto root : platform::places::kRemovableMediaRoots) {
    if (!starts_with(bundle, root)) continue;
    const std::string_view rest = bundle.substr(root.size());
    const auto user_end = rest.find('/');
    if (user_end == std::string_view::npos || user_end == 0) continue;
    const std::string_view after_user = rest.substr(user_end + 1);
    const auto vol_end = after_user.find('/');
    if (vol_end == std::string_view::npos || vol_end == 0) continue;
    return {K::DiskImage, std::string(bundle.substr(0, root.size() + user_end + 1 + vol_end))};
  }
  return {K::Other, {}};
}

// A name of only white space trims to empty and falls back to the bundle's last component; a
// bundle ending in "/" then yields an empty name.
std::string target_name(std::string_view product_name, std::string_view bundle) {
  const std::string trimmed = common::trim_white_space(product_name);
  if (!trimmed.empty()) return trimmed + ".app";
  const auto slash = bundle.rfind('/');
  return std::string(slash == std::string_view::npos ? bundle : bundle.substr(slash + 1));
}

// The user folder is home and the applications suffix joined without a separator, the same form
// classify tests against.
std::string folder_of(InstallDir dir, std::string_view home, std::string_view system_apps) {
  if (dir == InstallDir::System) return std::string(system_apps);
  return std::string(home) + std::string(platform::places::kUserApplications);
}

// One leading "v" and any "-" or "+" suffix are dropped, so "v1.2.3-beta" gives [1, 2, 3]. An
// empty part, as in "1..2" or "1.2.", or any non-digit gives none. White space after the "v" is
// not trimmed again, so "v 1" fails.
std::optional<std::vector<std::uint64_t>> version_parts(std::string_view text) {
  std::string t = common::trim_white_space(text);
  if (!t.empty() && t.front() == 'v') t.erase(0, 1);
  if (const auto cut = t.find_first_of("-+"); cut != std::string::npos) t.resize(cut);
  if (t.empty()) return std::nullopt;
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = t.find('.', start);
    const std::string_view part = std::string_view(t).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // v*10+d fits in 64 bits exactly when v <= (max-d)/10; a larger component gives none instead
      // of wrapping.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    out.push_back(v);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// Missing trailing parts count as 0, so "1.2" equals "1.2.0" and gives true. "1.10" against "1.9"
// compares 10 with 9 and gives true. An absent or unreadable version on either side gives false.
bool at_least(const std::optional<std::string>& a, std::string_view b) {
  if (!a) return false;
  const auto pa = version_parts(*a);
  const auto pb = version_parts(b);
  if (!pa || !pb) return false;
  const std::size_t n = std::max(pa->size(), pb->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < pa->size() ? (*pa)[i] : 0;
    const std::uint64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x > y;
  }
  return true;
}

// Matches lines whose text after leading white space begins with "<bundle>/Contents/MacOS/";
// trailing slashes on the bundle are dropped first, so "/A.app/" and "/A.app" test alike. An empty
// list yields one empty line and false.
bool is_running(std::string_view process_list, std::string_view bundle_path) {
  std::string prefix(bundle_path);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += "/Contents/MacOS/";
  std::size_t start = 0;
  while (start <= process_list.size()) {
    auto end = process_list.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = process_list.size();
    std::string_view line = process_list.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with(trim_start(line), prefix)) return true;
    if (last) break;
    start = end + 1;
  }
  return false;
}

// When both copies are current, the newer one wins and a tie goes to the system copy; the
// dereference of the user version is reached only when user_current holds, which needs a version.
// Example: system 1.0, user 2.0, own 1.5 gives user. When only the system copy is current, or
// neither is, the system copy is returned.
std::optional<Existing> choose_existing(const std::optional<Existing>& system, const std::optional<Existing>& user,
                                        std::string_view own_version) {
  if (system && user) {
    const bool sys_current = at_least(system->version, own_version);
    const bool user_current = at_least(user->version, own_version);
    if (sys_current && user_current) return at_least(system->version, *user->version) ? system : user;
    if (!sys_current && user_current) return user;
    return system;
  }
  return system ? system : user;
}

// The order is the policy. A copy already in an applications folder stays. A copy started by a
// move never moves again, which keeps two copies from handing over to each other in a loop. A copy
// that is current or newer is handed over to. A running older copy is left alone rather than
// replaced. An unwritable system folder sends the move to the user folder.
Action decide(const Situation& s) {
  using K = Action::Kind;
  using L = Location::Kind;
  if (s.location.kind == L::SystemApps || s.location.kind == L::UserApps) return {K::Stay, {}, {}};
  if (s.started_by_move) return {K::StayAndLog, "started by a move but still outside Programmer", {}};
  if (s.skip_move) return {K::StayAndLog, "the move failed on this launch; the next launch tries again", {}};
  if (!version_parts(s.own_version)) return {K::StayAndLog, "our own version is unreadable", {}};
  // With no installed copy, the system folder is used only when it can be written; otherwise the
  // copy goes to the user's folder.
  if (!s.existing) return {K::Move, {}, s.system_apps_writable ? InstallDir::System : InstallDir::User};
  const Existing& e = *s.existing;
  if (at_least(e.version, s.own_version)) return {K::Redirect, {}, e.dir};
  if (e.running) return {K::StayAndLog, "an older copy in Programmer is running", {}};
  if (e.dir_writable) return {K::Move, {}, e.dir};
  if (e.dir == InstallDir::System) return {K::Move, {}, InstallDir::User};
  return {K::StayAndLog, "the older copy's folder is not writable", {}};
}

// The return after the switch covers an enum value outside the listed ones.
std::string render(const Location& l) {
  switch (l.kind) {
    case Location::Kind::SystemApps: return "SystemApps";
    case Location::Kind::UserApps: return "UserApps";
    case Location::Kind::DiskImage: return "DiskImage { mount: " + debug_quoted(l.mount) + " }";
    case Location::Kind::Translocated: return "Translocated";
    case Location::Kind::Other: return "Other";
  }
  return "Other";
}

std::string render(InstallDir d) { return d == InstallDir::System ? "System" : "User"; }

std::string render(const std::optional<Existing>& e) {
  if (!e) return "None";
  return "Some(Existing { dir: " + render(e->dir) + ", version: " +
         (e->version ? "Some(" + debug_quoted(*e->version) + ")" : std::string("None")) +
         ", running: " + (e->running ? "true" : "false") + ", dir_writable: " + (e->dir_writable ? "true" : "false") +
         " })";
}

std::string render(const Action& a) {
  switch (a.kind) {
    case Action::Kind::Stay: return "Stay";
    case Action::Kind::StayAndLog: return "StayAndLog(" + debug_quoted(a.reason) + ")";
    case Action::Kind::Redirect: return "Redirect(" + render(a.dir) + ")";
    case Action::Kind::Move: return "Move(" + render(a.dir) + ")";
  }
  return "Stay";
}

// Only the quoted parts are escaped; the own version is inserted as raw text.
std::string decision_line(const Situation& s, const Action& a) {
  return "[Move] here=" + render(s.location) + " own=" + s.own_version + " existing=" + render(s.existing) + " → " +
         render(a);
}

// Creates and deletes a randomly named file, retrying up to 16 names. O_EXCL guarantees the probe
// never opens or truncates an existing file. Only EEXIST leads to a retry; any other error, such
// as a denied permission or a read-only file system, answers false at once.
bool writable(const fs::path& folder) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = ".ostrelin-probe";
    // sizeof includes the terminating NUL, so subtracting one draws uniformly from the 62 letters
    // and digits.
    for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)]);
    const fs::path probe = folder / name;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// When either path cannot be canonicalised, for instance because it does not exist, only
// byte-identical texts count as the same.
bool is_self(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return common::utf8_lossy(ca.native()) == common::utf8_lossy(cb.native());
  return a.native() == b.native();
}

// stderr is flushed at once so the line is visible even if the process ends right after; the debug
// log line gets the local timestamp in parentheses instead of a newline.
void log_failure(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  append_to_debug_log_file(std::string(message) + " (" + common::local_rfc3339(std::chrono::system_clock::now()) + ")");
}

}  // namespace mover
