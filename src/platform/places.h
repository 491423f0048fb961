// Where the relocation looks and which tools it runs on this platform: the Linux
// counterparts of the Applications folders, disk images and translocation, in one table.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace platform::places {

// The system-wide folder for add-on applications (the system's "/Applications").
inline constexpr std::string_view kSystemApplications = "/opt";
// Appended to the home folder: the user's own Applications folder.
inline constexpr std::string_view kUserApplications = "/Applications";

// Removable and loop-mounted volumes (the counterpart of "/Volumes/"): udisks
// mounts them as one of these roots, the user's name, "/" and the volume's name.
inline constexpr std::array<std::string_view, 2> kRemovableMediaRoots = {"/media/", "/run/media/"};

// A self-mounting image runs from a read-only random mount such as "/tmp/.mount_AbC123":
// the counterpart of a translocated application. Matched anywhere in the path.
inline constexpr std::string_view kTranslocatedMarker = "/.mount_";

// Tools. The process list keeps "/bin/ps"; a bundle is copied with "/bin/cp",
// which preserves modes, times and links; volumes are unmounted through udisks,
// with umount as the fallback.
inline constexpr const char* kPs = "/bin/ps";
inline constexpr const char* kCopy = "/bin/cp";
inline constexpr const char* kUdisksctl = "/usr/bin/udisksctl";
inline constexpr const char* kUmount = "/bin/umount";
// Which volumes are mounted, and from which device (read directly: the
// counterpart of "hdiutil info").
inline constexpr const char* kMountInfo = "/proc/self/mountinfo";

// The download-origin attributes that browsers set on Linux: the quarantine mark.
inline constexpr std::array<const char*, 2> kQuarantineAttributes = {"user.xdg.origin.url", "user.xdg.referrer.url"};

// The system Applications folder. A test build may point it elsewhere
// (OSTRELIN_TEST_SYSTEM_APPS), because tests run as root, to whom "/opt" is writable.
std::string system_applications();

}  // namespace platform::places
