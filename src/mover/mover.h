// Relocation at launch: a copy started from a download folder, a removable volume
// or a self-mounting image installs itself into an Applications folder and starts
// the installed copy, or hands over to a copy already installed there.
//
// The bundle on Linux (what `cmake --install` or the `bundle` target produces):
//   <prefix>/Ostrelin - lumeravik.app/
//     Contents/Info.plist         CFBundleShortVersionString, CFBundleExecutable, CFBundleIdentifier
//     Contents/MacOS/ostrelin-lumeravik
//     Contents/Resources/fonts/   fonts for the DOCX-to-PDF renderer, with their licences
// The binary finds everything from its own path (/proc/self/exe): the bundle is
// the path up to the ".app" before "/Contents/MacOS/"; the pages are compiled in.
// Places and tools (platform/places.h): the system Applications folder is /opt,
// the user's is ~/Applications; a "disk image" is a volume mounted under
// /media/<user>/ or /run/media/<user>/; "translocated" is a path with "/.mount_"
// in it (a self-mounting image); ps is /bin/ps, a bundle is copied with /bin/cp -a,
// the quarantine mark is the user.xdg.origin.url and user.xdg.referrer.url
// attributes, a copy is started by spawning its binary, and a volume is ejected
// with udisksctl (unmount, then power-off for a drive), umount as the fallback.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mover/decide.h"
#include "platform/app.h"

namespace mover {

struct Identity {
  std::string product_name;
  std::string version;
  std::string bundle_id;
};

// True when a worker has taken over: setup builds nothing more, and the worker
// ends or restarts the process. Also starts the sweep of leftovers.
bool run_at_launch(platform::App& app, const Identity& identity);

// On a thread of its own: removes from each folder the leftovers of the target
// name `name` that ended moves and updates left, and logs each.
void sweep_at_launch(const std::vector<std::string>& folders, const std::string& name);

std::optional<Existing> probe_existing(std::string_view home, std::string_view target_name,
                                       std::string_view process_list, InstallDir dir, std::string_view system_apps);

// ---- the workers of a move or a redirect

struct MoveJob {
  std::string source;  // the running bundle
  std::string folder;
  std::string target_name;
  std::string target_path;
  std::optional<std::string> eject_mount;
  bool skip_update = false;  // the source was a volume or a self-mounting image
};

// Shared by the move worker (release store when the move has ended either way)
// and the window timer with its main-thread task (acquire loads).
using DoneFlag = std::shared_ptr<std::atomic<bool>>;

void move_worker(platform::App& app, DoneFlag done, MoveJob job);
void window_timer(platform::App& app, DoneFlag done);
void show_window_late(platform::App& app, const DoneFlag& done);
// Main thread: the move window exists now.
bool show_window(platform::App& app);

// The small windows of a launch that moving or updating took over: the page
// "ostrelin://<label>", the product's title, the inner size, centred, fixed,
// without decorations and above the other windows.
platform::WindowSpec launch_window(const std::string& label, int width, int height);

void redirect_worker(platform::App& app, std::string bundle_id, std::string target, bool running,
                     std::optional<std::string> eject_mount);

// Brings another running process of the bundle to the front. The single-instance
// mechanism installs the way to do it; until then no running copy can be activated.
using Activator = std::function<bool(const std::string& bundle_id, const std::string& bundle_path)>;
void set_activator(Activator activator);
bool activate_running(platform::App& app, const std::string& bundle_id, const std::string& bundle_path);

// Restarts the process by its executable's path; reports a restart that fails
// (the line under `tag`) and ends the process with code 1.
[[noreturn]] void restart_or_exit(platform::App& app, std::string_view tag);

}  // namespace mover
