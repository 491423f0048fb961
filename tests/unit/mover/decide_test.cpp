// The relocation decision and the pure pieces it reads: hand-over arguments,
// locations, versions, the process list and the decision line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mover/decide.h"

namespace {

namespace fs = std::filesystem;
using mover::Action;
using mover::Existing;
using mover::InstallDir;
using mover::Location;
using mover::Situation;
using K = Action::Kind;
using L = Location::Kind;

// Builds an Existing with the two common defaults, not running and a writable folder, so a table
// row only spells out what it varies. The field order is dir, version, running, then whether its
// folder is writable.
Existing copy(InstallDir dir, std::optional<std::string> version, bool running = false, bool writable = true) {
  return Existing{dir, std::move(version), running, writable};
}

// One table row: the name printed on a mismatch, the situation handed to decide, and the Action it
// must return.
struct DecideCase {
  const char* name;
  Situation s;
  Action want;
};

// Situation is written positionally: the started-by-move flag, the skip-move flag, where this copy
// sits, its own version text, any existing copy, and whether the system folder is writable. Rows
// 2, 3 and 5 show the two flags and the last field apart.
TEST(Decide, EveryRowOfTheTable) {
  // Outside any known folder; no mount point goes with it.
  const Location other{L::Other, {}};
  // A disk image carries its mount point, which the decision line prints.
  const Location image{L::DiskImage, "/media/pupil/Ostrelin"};
  // Reading the rows: a system or user Applications location stays whatever the flags say. A copy
  // at least as new as ours (a leading "v" or a "-beta" suffix changes nothing) is redirected to.
  // An older copy that is running blocks the move. An older idle copy is replaced in its own
  // folder when that folder is writable, even if the system folder is not. A read-only system
  // folder falls back to the user folder, while a read-only user folder stays and logs. A copy
  // without a version counts as older.
  const DecideCase cases[] = {
      {"row 1: system folder, whatever else holds", {true, true, {L::SystemApps, {}}, "x", copy(InstallDir::User, "9"), false}, {K::Stay, {}, {}}},
      {"row 1: user folder", {false, false, {L::UserApps, {}}, "1.0.30", std::nullopt, true}, {K::Stay, {}, {}}},
      {"row 2: started by a move", {true, true, other, "1.0.30", std::nullopt, true},
       {K::StayAndLog, "started by a move but still outside Programmer", {}}},
      {"row 3: skip move", {false, true, other, "1.0.30", std::nullopt, true},
       {K::StayAndLog, "the move failed on this launch; the next launch tries again", {}}},
      {"row 4: own version unreadable", {false, false, other, "1.x", std::nullopt, true},
       {K::StayAndLog, "our own version is unreadable", {}}},
      {"row 5: first install, system writable", {false, false, image, "1.0.30", std::nullopt, true}, {K::Move, {}, InstallDir::System}},
      {"row 5: first install, system read-only", {false, false, image, "1.0.30", std::nullopt, false}, {K::Move, {}, InstallDir::User}},
      {"row 6: same version", {false, false, other, "1.0.30", copy(InstallDir::User, "1.0.30"), true}, {K::Redirect, {}, InstallDir::User}},
      {"row 6: v1.1", {false, false, other, "1.0.30", copy(InstallDir::System, "v1.1"), false}, {K::Redirect, {}, InstallDir::System}},
      {"row 6: pre-release suffix ignored", {false, false, other, "1.0.30", copy(InstallDir::User, "1.0.30-beta"), true}, {K::Redirect, {}, InstallDir::User}},
      {"row 7: older copy running", {false, false, other, "1.0.30", copy(InstallDir::System, "1.0.29", true), true},
       {K::StayAndLog, "an older copy in Programmer is running", {}}},
      {"row 8: older idle copy, writable folder", {false, false, other, "1.0.30", copy(InstallDir::User, "1.0.29"), false}, {K::Move, {}, InstallDir::User}},
      {"row 8: copy without a version counts as older", {false, false, other, "1.0.30", copy(InstallDir::System, std::nullopt), false}, {K::Move, {}, InstallDir::System}},
      {"row 9: older copy, read-only system folder", {false, false, other, "1.0.30", copy(InstallDir::System, "1.0.29", false, false), false}, {K::Move, {}, InstallDir::User}},
      {"row 10: older copy, read-only user folder", {false, false, other, "1.0.30", copy(InstallDir::User, "1.0.29", false, false), true},
       {K::StayAndLog, "the older copy's folder is not writable", {}}},
  };
  // decide is called a second time only to render what it returned into the failure message.
  for (const auto& c : cases) EXPECT_EQ(mover::decide(c.s), c.want) << c.name << ": got " << mover::render(mover::decide(c.s));
}

// classify takes the home and system folders as arguments, so each case fixes both.
TEST(Locations, ClassifiedByTheirPlace) {
  // Prefixes match whole path components, so "/optX" is not the system folder and "ApplicationsX"
  // is not the user one.
  const std::string home = "/home/pupil";
  const std::string sys = "/opt";
  const struct {
    const char* bundle;
    // A volume is the component right below /media/<user> or /run/media/<user>. A bundle placed
    // directly under the user's media folder, or an empty user component, is Other. A ".mount_"
    // component anywhere makes the path Translocated.
    Location want;
  } cases[] = {
      {"/opt/X.app", {L::SystemApps, {}}},
      {"/opt/Utilities/X.app", {L::SystemApps, {}}},
      {"/optX/X.app", {L::Other, {}}},
      {"/home/pupil/Applications/X.app", {L::UserApps, {}}},
      {"/home/pupil/Applications/Sub/X.app", {L::UserApps, {}}},
      {"/home/pupil/ApplicationsX/X.app", {L::Other, {}}},
      {"/home/pupil/Downloads/X.app", {L::Other, {}}},
      {"/media/pupil/Disk/X.app", {L::DiskImage, "/media/pupil/Disk"}},
      {"/run/media/pupil/Disk Image/Sub/X.app", {L::DiskImage, "/run/media/pupil/Disk Image"}},
      {"/media/pupil/X.app", {L::Other, {}}},  // no volume folder below the user's
      {"/media//Disk/X.app", {L::Other, {}}},
      {"/tmp/.mount_AbC123/X.app", {L::Translocated, {}}},
      // Translocation wins, as it does on a volume.
      {"/media/pupil/Disk/.mount_x/X.app", {L::Translocated, {}}},
  };
  // An empty home would otherwise make "/Applications" look like the user's folder, so the next
  // check pins that it stays Other.
  for (const auto& c : cases) EXPECT_EQ(mover::classify(c.bundle, home, sys), c.want) << c.bundle;
  // Without a home folder nothing is the user's Applications folder.
  EXPECT_EQ(mover::classify("/Applications/X.app", "", sys).kind, L::Other);
}

// The moved flag counts only as an exact argument, anywhere in the list. "=1" or a longer name
// does not count. The eject value is what follows "=".
TEST(HandoverArgs, MovedFlagAndEjectMountPoint) {
  using A = std::vector<std::string>;
  const struct {
    A args;
    bool moved;
    // The expected mount point, or nullopt when no eject argument was accepted.
    std::optional<std::string> mount;
  } cases[] = {
      {{"/x/bin", "--ostrelin-moved"}, true, std::nullopt},
      {{"/x/bin", "lumeravik://elev?code=X", "--ostrelin-moved", "other"}, true, std::nullopt},
      {{"/x/bin", "--ostrelin-moved=1", "--ostrelin-movedx"}, false, std::nullopt},
      {{"/x/bin", "--ostrelin-eject=/media/pupil/Disk"}, false, "/media/pupil/Disk"},
      {{"/x/bin", "--ostrelin-eject=/run/media/pupil/Disk"}, false, "/run/media/pupil/Disk"},
      {{"/x/bin", "--ostrelin-eject=/media/pupil/A", "--ostrelin-eject=/media/pupil/B"}, false, "/media/pupil/B"},
      // A later refused value leaves the accepted one.
      {{"/x/bin", "--ostrelin-eject=/media/pupil/A", "--ostrelin-eject=/etc"}, false, "/media/pupil/A"},
  };
  // When several eject arguments appear, the last accepted one wins. A refused one neither
  // replaces nor clears it.
  for (const auto& c : cases) {
    const auto h = mover::parse_handover_args(c.args);
    EXPECT_EQ(h.started_by_move, c.moved);
    EXPECT_EQ(h.eject_mount, c.mount);
  }
}

// Accepted shapes are /media/<user>/<volume> and /run/media/<user>/<volume>, absolute, with no
// empty, "." or ".." component and no extra depth. Anything shorter, deeper, relative,
// doubled-slash or elsewhere is refused.
TEST(HandoverArgs, HostileMountPointsAreRefused) {
  for (const char* m : {"/media/", "/media/pupil", "/media/pupil/", "/media/pupil/a/b", "/media/pupil/.",
                        "/media/pupil/..", "/media/../etc", "/media/./Disk", "/media/pupil/../../etc", "/Volumes/Disk",
                        "/etc/passwd", "media/pupil/Disk", "", "/run/media/pupil", "//media/pupil/Disk"})
    EXPECT_FALSE(mover::acceptable_mount(m)) << m;
  // Only the shape is checked, so a volume name with spaces, or one beginning with a dash, passes.
  for (const char* m : {"/media/pupil/Disk", "/media/pupil/Disk Image", "/run/media/p/-rf"})
    EXPECT_TRUE(mover::acceptable_mount(m)) << m;
}

// version_parts trims surrounding whitespace and allows one lowercase leading "v". It splits
// digits at dots and stops at the first "-" or "+" suffix. For example, "v2.1-beta.3" gives {2,
// 1}.
TEST(Versions, PartsAndComparison) {
  using V = std::vector<std::uint64_t>;
  const struct {
    const char* text;
    // nullopt when the text is no readable version.
    std::optional<V> want;
  } parts[] = {
      {"1.0.30", V{1, 0, 30}},
      {"v2.1-beta.3", V{2, 1}},
      {" 1.2+build.7 ", V{1, 2}},
      {"18446744073709551615", V{18446744073709551615ull}},
      {"18446744073709551616", std::nullopt},
      {"1..2", std::nullopt},
      {"1.x", std::nullopt},
      {"-1", std::nullopt},
      {"V1.0", std::nullopt},
      {"vv1", std::nullopt},
      {"", std::nullopt},
      {"1.", std::nullopt},
      {"+1", std::nullopt},
  };
  // Each part must fit in 64 bits, so 18446744073709551615 parses and one more is refused. Empty
  // parts, letters, an uppercase "V", a doubled "v", a sign or a trailing dot all give nullopt.
  for (const auto& p : parts) EXPECT_EQ(mover::version_parts(p.text), p.want) << p.text;

  // at_least(a, b) reads as: is a at least b.
  const struct {
    std::optional<std::string> a;
    const char* b;
    bool want;
  } cmp[] = {
      {"1.0", "1.0.0", true},   {"1.0.0", "1.0", true},  {"1.0.31", "1.0.30", true}, {"1.0.29", "1.0.30", false},
      {"1.10", "1.9", true},    {"v1.1", "1.0.30", true}, {"1.0.30-beta", "1.0.30", true},
      {std::nullopt, "1.0", false}, {"x", "1.0", false}, {"1.0", "x", false},
  };
  // Missing trailing parts count as zero, so "1.0" and "1.0.0" are each at least the other. Parts
  // compare as numbers, so 1.10 beats 1.9. An absent or unreadable version on either side gives
  // false.
  for (const auto& c : cmp) EXPECT_EQ(mover::at_least(c.a, c.b), c.want) << c.a.value_or("(none)") << " vs " << c.b;
}

// A line counts when, after leading spaces or tabs, it starts with the bundle path followed by
// "/Contents/MacOS/". CRLF endings and a final line without a line end are handled.
TEST(ProcessList, RunningWhenALineStartsInsideTheBundle) {
  const std::string bundle = "/home/p/Applications/Ostrelin - lumeravik.app";
  const struct {
    const char* list;
    bool want;
  } cases[] = {
      {"/usr/bin/bash\n  /home/p/Applications/Ostrelin - lumeravik.app/Contents/MacOS/ostrelin-lumeravik --x\n", true},
      {"/home/p/Applications/Ostrelin - lumeravik.app/Contents/MacOS/ostrelin-lumeravik\r\n", true},
      {"\t/home/p/Applications/Ostrelin - lumeravik.app/Contents/MacOS/a", true},  // last line without a line end
      {"vim /home/p/Applications/Ostrelin - lumeravik.app/Contents/MacOS/a\n", false},
      {"/home/p/Applications/Ostrelin - lumeravik.app/Contents/Resources/x\n", false},
      {"/home/p/Applications/Ostrelin - lumeravik.app2/Contents/MacOS/a\n", false},
      {"", false},
  };
  // A line led by another command, a path under Resources, or a sibling bundle whose name only
  // begins with ours ("...app2") does not count.
  for (const auto& c : cases) EXPECT_EQ(mover::is_running(c.list, bundle), c.want) << c.list;
  // Trailing slashes on the bundle path are dropped before matching.
  EXPECT_TRUE(mover::is_running("/a/X.app/Contents/MacOS/x\n", "/a/X.app///"));
}

// With our own version 1.0.30: if both copies are at least that, the newer one wins and a tie goes
// to System. If only one is, that one is chosen. If neither is, System is chosen even when the
// user copy is newer (1.0.2 against 1.0.3). A lone copy is always chosen.
TEST(Existing, ChoiceBetweenTheTwoFolders) {
  const auto sys = [](std::optional<std::string> v) { return copy(InstallDir::System, std::move(v)); };
  const auto user = [](std::optional<std::string> v) { return copy(InstallDir::User, std::move(v)); };
  const struct {
    std::optional<Existing> s, u;
    std::optional<InstallDir> want;
  } cases[] = {
      {sys("1.0.30"), user("1.0.30"), InstallDir::System},
      {sys("1.0.30"), user("1.0.31"), InstallDir::User},
      {sys("1.0.32"), user("1.0.31"), InstallDir::System},
      {sys("1.0.30"), user("1.0.2"), InstallDir::System},
      {sys("1.0.2"), user("1.0.30"), InstallDir::User},
      {sys("1.0.2"), user("1.0.3"), InstallDir::System},
      {sys(std::nullopt), user(std::nullopt), InstallDir::System},
      {sys("1.0"), std::nullopt, InstallDir::System},
      {std::nullopt, user("0.1"), InstallDir::User},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // Only the chosen folder is compared; nullopt stands for no copy chosen.
  for (const auto& c : cases) {
    const auto got = mover::choose_existing(c.s, c.u, "1.0.30");
    EXPECT_EQ(got ? std::optional(got->dir) : std::nullopt, c.want);
  }
}

// The line reads "[Move] here=<location> own=<version> existing=<copy> → <action>". Text values
// are quoted with backslashes and quotes escaped, so the mount Disk "1" prints as "Disk \"1\"".
// With the system folder read-only and no copy, the result is Move(User).
TEST(DecisionLine, DiagnosticRendering) {
  Situation s{false, false, {L::DiskImage, "/media/p/Disk \"1\""}, "1.0.30", std::nullopt, false};
  EXPECT_EQ(mover::decision_line(s, mover::decide(s)),
            "[Move] here=DiskImage { mount: \"/media/p/Disk \\\"1\\\"\" } own=1.0.30 existing=None → Move(User)");
  s.location = {L::Other, {}};
  // The version holds one backslash, which prints doubled. The running older copy turns the action
  // into StayAndLog.
  s.existing = copy(InstallDir::User, "1.0\\29", true, false);
  EXPECT_EQ(mover::decision_line(s, mover::decide(s)),
            "[Move] here=Other own=1.0.30 existing=Some(Existing { dir: User, version: Some(\"1.0\\\\29\"), running: "
            "true, dir_writable: false }) → StayAndLog(\"an older copy in Programmer is running\")");
  s.existing = copy(InstallDir::System, std::nullopt, true, true);
  // Fields of the copy can be changed after construction; render prints the current value,
  // running: false.
  s.existing->running = false;
  EXPECT_EQ(mover::render(s.existing), "Some(Existing { dir: System, version: None, running: false, dir_writable: true })");
  // An action without a message prints as Kind(dir), and a location without a mount point prints
  // as its kind alone.
  EXPECT_EQ(mover::render(Action{K::Redirect, {}, InstallDir::User}), "Redirect(User)");
  EXPECT_EQ(mover::render(Location{L::Translocated, {}}), "Translocated");
}

// target_name trims whitespace from the display name and appends ".app". A name that is all
// whitespace falls back to the current bundle's file name.
TEST(Names, TargetNameAndHomeFolder) {
  EXPECT_EQ(mover::target_name("  Ostrelin - lumeravik \t", "/d/Other.app"), "Ostrelin - lumeravik.app");
  EXPECT_EQ(mover::target_name(" ", "/d/Other.app"), "Other.app");
  // home_folder gives an empty string for null and for "/", which classify then treats as no home.
  EXPECT_EQ(mover::home_folder(nullptr), "");
  EXPECT_EQ(mover::home_folder("/"), "");
  // A path that does not exist is kept as text with its trailing slashes dropped. An existing one
  // is resolved through symlinks, as the next check shows.
  EXPECT_EQ(mover::home_folder("/no/such/home///"), "/no/such/home");

  // The process id keeps parallel test runs out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("mover_home_" + std::to_string(::getpid()));
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(mover::home_folder((dir / "link/").c_str()), (dir / "real").string());
  fs::remove_all(dir);
}

// writable probes by creating something in the folder, and it must leave nothing behind.
TEST(Probes, WritableAndSameCopy) {
  const fs::path dir = fs::temp_directory_path() / ("mover_probe_" + std::to_string(::getpid()));
  fs::create_directories(dir / "X.app");
  EXPECT_TRUE(mover::writable(dir));
  // The bundle folder is checked as well, so the probe was not left one level down either.
  EXPECT_TRUE(fs::is_empty(dir / "X.app"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u) << "the probe file stays behind";
  // A missing path and a regular file are both not writable folders.
  EXPECT_FALSE(mover::writable(dir / "missing"));
  {
    std::ofstream(dir / "file") << "x";
  }
  EXPECT_FALSE(mover::writable(dir / "file"));

  fs::create_symlink(dir / "X.app", dir / "Y.app");
  // is_self compares the resolved paths of existing entries, so a symlink and a trailing slash
  // still name the same bundle.
  EXPECT_TRUE(mover::is_self(dir / "X.app", dir / "Y.app"));
  EXPECT_TRUE(mover::is_self(dir / "X.app/", dir / "X.app"));
  EXPECT_FALSE(mover::is_self(dir / "X.app", dir));
  // Paths that do not exist are compared as text, so a trailing slash makes them differ.
  EXPECT_TRUE(mover::is_self("/no/such/a", "/no/such/a"));
  EXPECT_FALSE(mover::is_self("/no/such/a", "/no/such/a/"));
  fs::remove_all(dir);
}

}  // namespace
