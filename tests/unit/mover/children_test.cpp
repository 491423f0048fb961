// Bounded child processes, the mount table and the eject of a volume.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mover/children.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mover::Command sh(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, std::nullopt}; }

// On success the raw stdout comes back untrimmed and stderr is ignored. An invalid byte becomes
// U+FFFD (EF BF BD). A failed exit gives "<label> failed: " plus the trimmed stderr, empty after a
// signal, and a failed spawn gives "<label>: " plus the system text.
TEST(RunCommandBounded, OutputsAndTheThreeErrorForms) {
  const struct {
    const char* name;
    mover::Command cmd;
    bool ok;
    std::string want;
  } cases[] = {
      {"prints nothing", sh("exit 0"), true, ""},
      {"stdout untrimmed", sh("printf ' a\\nb\\n'; echo noise >&2"), true, " a\nb\n"},
      {"invalid UTF-8 replaced", sh("printf 'a\\377b'"), true, "a\xEF\xBF\xBD" "b"},
      {"exit 1 with stderr", sh("echo out; printf '  busy \\n' >&2; exit 1"), false, "tool failed: busy"},
      {"killed by a signal", sh("kill -9 $$"), false, "tool failed: "},
      {"not found", {"/no/such/tool", {}, std::nullopt}, false, "tool: No such file or directory"},
      {"environment replaced", {"/bin/sh", {"-c", "printf %s \"$ONLY|$HOME\""}, std::vector<std::string>{"ONLY=x"}},
       true, "x|"},
  };
  for (const auto& c : cases) {
    // Every case runs under the label "tool" with a 5 s bound, which none of these short scripts
    // comes near.
    auto r = mover::run_command_bounded(c.cmd, "tool", 5s);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? r.value() : r.error());
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.want) << c.name;
  }
}

// The script writes its own pid and then execs sleep, so the recorded pid is the hanging process
// itself. The label "ps" appears in the timeout text.
TEST(RunCommandBounded, AHangingToolIsKilledAndReaped) {
  const fs::path pid_file = fs::temp_directory_path() / ("bounded_pid_" + std::to_string(::getpid()));
  auto r = mover::run_command_bounded(sh("echo $$ > '" + pid_file.string() + "'; exec sleep 60"), "ps", 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ps timed out after 1 s");
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  fs::remove(pid_file);
  ASSERT_GT(pid, 0);
  // Killed and reaped: not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunCommandBounded, AChildThatCannotBeWaitedForIsAnError) {
  // With SIGCHLD ignored the system reaps children itself, so waiting fails:
  // an error with the system's text, never a hang or a success.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  auto r = mover::run_command_bounded(sh("exit 0"), "tool", 5s);
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "tool: No child processes");
}

// Sixteen 64 KiB chunks go to each pipe in turn. Only stdout is returned: exactly 1 MiB of 'o'.
TEST(RunCommandBounded, ToolFloodingBothPipesNeverBlocks) {
  // Far beyond a pipe's buffer on both pipes at once, interleaved.
  auto r = mover::run_command_bounded(
      sh("i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero | tr '\\0' o; head -c 65536 /dev/zero | tr '\\0' e >&2; "
         "i=$((i+1)); done"),
      "tool", 30s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().size(), 16u * 65536u);
  EXPECT_EQ(r.value().find_first_not_of('o'), std::string::npos);
}

TEST(RunCommandBounded, DescendantHoldingThePipeCostsAtMostTheDrainWait) {
  // The tool exits at once but leaves a child holding its output open: the
  // output counts as empty after the wait, and the answer still comes.
  auto r = mover::run_command_bounded(sh("sleep 3 & echo early"), "tool", 5s);
  // The early "early" is discarded: the result is empty once the drain wait ends.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "");
}

// The child's argv[0] is a path longer than 300 characters and containing spaces. The snapshot
// line must hold it whole, followed by " 20".
TEST(ProcessList, SnapshotHoldsFullCommandLines) {
  const std::string marker = "/tmp/mover test " + std::string(300, 'x') + "/Contents/MacOS/bin";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", marker.c_str(), "20", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  bool seen = false;
  // Polls up to 50 times, 50 ms apart, because the child may not have exec'd yet. The child is
  // then killed and reaped.
  for (int i = 0; i < 50 && !seen; ++i) {
    const std::string list = mover::ps_snapshot();
    seen = list.find("\n" + marker + " 20\n") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(seen) << "no line with the full command line";
}

// The rows follow the /proc/self/mountinfo layout: the fifth field is the mount point, with \040
// for a space, and the fields after " - " are the filesystem type and the source. A later row for
// the same mount point overrides an earlier one, and the garbage line is skipped.
TEST(MountTable, DeviceOfAMountPoint) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "50 22 7:0 / /media/pupil/Disk\\040Image ro,nosuid shared:30 - iso9660 /dev/loop0 ro\n"
      "51 22 8:17 / /media/pupil/Stick rw,nosuid - vfat /dev/sdb1 rw\n"
      "52 22 0:50 / /media/pupil/Net rw - fuse.sshfs host:/x rw\n"
      "53 22 0:51 / /media/pupil/Over rw shared:2 master:3 - tmpfs tmpfs rw\n"
      "54 22 8:18 / /media/pupil/Over rw - vfat /dev/sdc1 rw\n"
      "55 22 8:19 / /media/pupil/Gone rw - vfat /dev/sdd1 rw\n"
      "56 22 0:52 / /media/pupil/Gone rw - tmpfs tmpfs rw\n"
      "garbage line\n";
  const struct {
    const char* mount;
    std::optional<std::string> device;
  } cases[] = {
      {"/media/pupil/Disk Image", "/dev/loop0"},
      {"/media/pupil/Stick", "/dev/sdb1"},
      {"/media/pupil/Net", std::nullopt},   // not a block device
      {"/media/pupil/Over", "/dev/sdc1"},   // the mount on top counts
      {"/media/pupil/Gone", std::nullopt},
      {"/media/pupil/Disk", std::nullopt},  // a prefix of a mount point is no match
      {"/media/pupil", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mover::mount_device(table, c.mount), c.device) << c.mount;
    // Here mount_is_disk_image is true exactly when a device was found, and an empty table yields
    // false.
    EXPECT_EQ(mover::mount_is_disk_image(table, c.mount), c.device.has_value()) << c.mount;
  }
  EXPECT_FALSE(mover::mount_is_disk_image("", "/media/pupil/Stick"));
}

// Scripted system for the eject: which mount tables it shows, how each tool run ends.
struct FakeSystem {
  FakeSystem(std::vector<std::string> t, std::function<bool(const mover::Command&)> ok)
      : tables(std::move(t)), tool_ok(std::move(ok)) {}
  std::vector<std::string> tables;  // one per attempt; the last repeats
  std::function<bool(const mover::Command&)> tool_ok;
  std::vector<std::string> runs;
  int sleeps = 0;
  bool udisks = true;

  // The tables are read by sleeps − 1, so the first table is seen after the first pause. With no
  // pause yet, the unsigned index wraps and min clamps it to the last table.
  mover::EjectTools tools() {
    mover::EjectTools t;
    t.mount_table = [this] {
      const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(sleeps) - 1, tables.size() - 1);
      return tables[i];
    };
    // Records each run as the program and its arguments joined by spaces. It succeeds with empty
    // output or fails with "busy".
    t.run = [this](mover::Command c, std::string_view, std::chrono::milliseconds) -> common::Result<std::string> {
      std::string line = c.program;
      for (const auto& a : c.args) line += " " + a;
      runs.push_back(line);
      if (tool_ok(c)) return std::string();
      return common::err("busy");
    };
    // Checks that every pause is one second and counts the pauses.
    t.sleep = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d, 1s);
      ++sleeps;
    };
    t.udisks = udisks;
    return t;
  }
};

std::string capture_stdout(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// A vfat stick on /dev/sdb1, while kLoop puts a loop device on the same mount point.
const std::string kStick = "51 22 8:17 / /media/p/Stick rw - vfat /dev/sdb1 rw\n";
const std::string kLoop = "50 22 7:0 / /media/p/Stick ro - iso9660 /dev/loop3 ro\n";

// A table without the mount ends the eject after one pause, with no tool run.
TEST(Eject, StopsWhenTheVolumeIsNoLongerMounted) {
  FakeSystem sys{{"22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"}, [](const mover::Command&) { return true; }};
  const auto out = capture_stdout([&] { mover::eject_volume("/media/p/Stick", sys.tools()); });
  EXPECT_EQ(out, "[Move] /media/p/Stick is not a mounted disk image — not ejecting\n");
  EXPECT_TRUE(sys.runs.empty());
  EXPECT_EQ(sys.sleeps, 1);
}

// For a drive, udisksctl unmounts by device first and then powers the device off.
TEST(Eject, UnmountsThenPowersOffADrive) {
  FakeSystem sys{{kStick}, [](const mover::Command&) { return true; }};
  const auto out = capture_stdout([&] { mover::eject_volume("/media/p/Stick", sys.tools()); });
  EXPECT_EQ(out, "[Move] ejected /media/p/Stick\n");
  EXPECT_EQ(sys.runs, (std::vector<std::string>{"/usr/bin/udisksctl unmount --no-user-interaction -b /dev/sdb1",
                                                "/usr/bin/udisksctl power-off --no-user-interaction -b /dev/sdb1"}));
}

// A loop device is never powered off. When udisks fails, umount by mount point is the fallback.
// With udisks off, only umount runs.
TEST(Eject, LoopDeviceIsNotPoweredOffAndUmountIsTheFallback) {
  FakeSystem sys{{kLoop}, [](const mover::Command& c) { return c.program == "/bin/umount"; }};
  const auto out = capture_stdout([&] { mover::eject_volume("/media/p/Stick", sys.tools()); });
  EXPECT_EQ(out, "[Move] ejected /media/p/Stick\n");
  EXPECT_EQ(sys.runs, (std::vector<std::string>{"/usr/bin/udisksctl unmount --no-user-interaction -b /dev/loop3",
                                                "/bin/umount /media/p/Stick"}));
  FakeSystem plain{{kLoop}, [](const mover::Command&) { return true; }};
  plain.udisks = false;
  capture_stdout([&] { mover::eject_volume("/media/p/Stick", plain.tools()); });
  EXPECT_EQ(plain.runs, std::vector<std::string>{"/bin/umount /media/p/Stick"});
}

// With every tool failing there are ten attempts, each with one pause and two runs. The log ends
// with the last error text.
TEST(Eject, BusyVolumeIsTriedTenTimes) {
  FakeSystem sys{{kStick}, [](const mover::Command&) { return false; }};
  const auto out = capture_stdout([&] { mover::eject_volume("/media/p/Stick", sys.tools()); });
  EXPECT_EQ(out, "[Move] could not eject /media/p/Stick (busy)\n");
  EXPECT_EQ(sys.sleeps, 10);
  EXPECT_EQ(sys.runs.size(), 20u);  // udisks, then umount, per attempt
}

// The mount is gone in the third table, so the tries end after the third pause with the
// not-mounted message.
TEST(Eject, VolumeTheUserDetachedMeanwhileEndsTheTries) {
  FakeSystem sys{{kStick, kStick, ""}, [](const mover::Command&) { return false; }};
  const auto out = capture_stdout([&] { mover::eject_volume("/media/p/Stick", sys.tools()); });
  EXPECT_EQ(out, "[Move] /media/p/Stick is not a mounted disk image — not ejecting\n");
  EXPECT_EQ(sys.sleeps, 3);
}

}  // namespace
