/*
 * Runs external tools under a time limit, and ejects a disk-image volume. run_command_bounded
 * spawns the program with stdin from /dev/null and its output going into two pipes. Each pipe is
 * drained on a detached thread into a promise, and a shared_ptr keeps both promises alive. The
 * child is polled every 50 ms until it exits or the deadline passes, and it is killed and reaped
 * on a timeout or a failed poll. mount_device finds a mount point's block device in mountinfo
 * text. eject_volume retries with udisksctl and then umount, and eject_later runs it on a detached
 * thread.
 */
#include "mover/children.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include "common/debug_log.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/places.h"

// Passed to the child when the Command carries no environment of its own.
extern char** environ;

namespace mover {

using namespace std::chrono_literals;

namespace {

struct Pipe {
  int read = -1, write = -1;
};

// Resetting to -1 makes a second close of the same field a no-op.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A child we own until it is reaped. A pidfd keeps a kill from reaching an
// unrelated process that reused the pid.
class Child {
 public:
  // If pidfd_open fails, pidfd_ is negative, and every method falls back to the plain pid calls.
  explicit Child(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // 1: exited (status filled), 0: still running, -1: the poll failed (errno set).
  int poll(int& status) {
    // With WNOHANG, si_pid stays 0 when the child has not exited. A normal exit is rebuilt into
    // wait-status form for WIFEXITED and WEXITSTATUS. For any other end, si_status is stored as it
    // is, and the caller treats only exit code 0 as success.
    if (pidfd_ >= 0) {
      siginfo_t info{};
      for (;;) {
        if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0) break;
        if (errno != EINTR) return -1;
      }
      if (info.si_pid == 0) return 0;
      status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
      return 1;
    }
    for (;;) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) return 1;
      if (r == 0) return 0;
      if (errno != EINTR) return -1;
    }
  }

  // The blocking wait after SIGKILL reaps the child, so no zombie is left. EINTR restarts the
  // wait.
  void kill_and_reap() {
    if (pidfd_ >= 0) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
      siginfo_t info{};
      while (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
      }
      return;
    }
    (void)::kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_;
  int pidfd_;
};

// What the drain threads deliver; shared, so that it outlives a caller that gave up.
struct Outputs {
  std::promise<std::string> out, err;
};

// Each pipe waits at most 2 s. A timeout or a broken promise yields an empty string rather than an
// error.
std::string receive(std::future<std::string>& f) {
  if (f.wait_for(2s) != std::future_status::ready) return {};
  try {
    return f.get();
  } catch (const std::future_error&) {
    return {};  // the drain thread went away without delivering
  }
}

}  // namespace

// End of file comes only after every copy of the write end is closed. Whatever was read is
// delivered once, after the descriptor is closed.
void drain_pipe(int fd, std::function<void(std::string)> deliver) {
  std::string buf;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of file, or a read error: keep what arrived
  }
  ::close(fd);
  deliver(std::move(buf));
}

common::Result<std::string> run_command_bounded(Command command, std::string_view name,
                                                std::chrono::milliseconds limit) {
  const std::string n(name);
  Pipe out, err;
  int fds[2];
  // O_CLOEXEC keeps both ends out of other programs. The child gets the write ends through dup2,
  // and the duplicate does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return common::err(n + ": " + common::errno_text(errno));
  out = {fds[0], fds[1]};
  if (pipe2(fds, O_CLOEXEC) != 0) {
    const int e = errno;
    close_fd(out.read);
    close_fd(out.write);
    return common::err(n + ": " + common::errno_text(e));
  }
  err = {fds[0], fds[1]};

  // argv_store owns the strings that argv points into. It must stay alive until posix_spawn
  // returns.
  std::vector<std::string> argv_store{command.program};
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (command.env) {
    for (auto& e : *command.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // closefrom(3) leaves the child only stdin, stdout and stderr.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err.write, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, command.program.c_str(), &fa, nullptr, argv.data(),
                             command.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its write ends right away, so the readers see end of file once the child and
  // its heirs close theirs.
  close_fd(out.write);
  close_fd(err.write);
  if (rc != 0) {
    close_fd(out.read);
    close_fd(err.read);
    return common::err(n + ": " + common::errno_text(rc));
  }
  Child child(pid);

  auto outputs = std::make_shared<Outputs>();
  auto out_future = outputs->out.get_future();
  auto err_future = outputs->err.get_future();
  const auto start_drain = [&](int fd, bool is_out) {
    try {
      // The thread holds its own copy of outputs, so a promise outlives this function when it
      // returns early on a timeout.
      std::thread([fd, outputs, is_out] {
        drain_pipe(fd, [&](std::string bytes) { (is_out ? outputs->out : outputs->err).set_value(std::move(bytes)); });
      }).detach();
    } catch (const std::system_error&) {
      // No thread: that pipe counts as empty, and closing it lets the tool go on.
      ::close(fd);
    }
  };
  start_drain(out.read, true);
  start_drain(err.read, false);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const int r = child.poll(status);
    if (r < 0) {
      const int e = errno;
      // A child we can no longer watch must not run on unbounded.
      child.kill_and_reap();
      return common::err(n + ": " + common::errno_text(e));
    }
    if (r > 0) break;
    // On a timeout the drain threads are left running. They finish once the killed child's pipes
    // close.
    if (std::chrono::steady_clock::now() >= deadline) {
      child.kill_and_reap();
      return common::err(n + " timed out after " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
    }
    std::this_thread::sleep_for(50ms);
  }

  const std::string stdout_bytes = receive(out_future);
  const std::string stderr_bytes = receive(err_future);
  // Success needs a normal exit with code 0. Any other end returns the trimmed stderr as the
  // reason.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return common::utf8_lossy(stdout_bytes);
  return common::err(n + " failed: " + common::trim_white_space(common::utf8_lossy(stderr_bytes)));
}

std::string ps_snapshot() {
  // The env list replaces the whole environment. Any failure, including a timeout, yields an empty
  // snapshot.
  Command c{platform::places::kPs, {"-axo", "command="}, std::vector<std::string>{"LC_ALL=en_US.UTF-8"}};
  auto r = run_command_bounded(std::move(c), "ps", 5s);
  return r.ok() ? std::move(r).value() : std::string();
}

namespace {

// Mount table fields escape space, tab, newline and backslash as three octal digits.
std::string unescape_mount_field(std::string_view f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    // A backslash is decoded only when three octal digits follow it. For example, "\040" becomes a
    // space, while a trailing "\04" is copied unchanged.
    if (f[i] == '\\' && i + 3 < f.size()) {
      const auto oct = [](char c) { return c >= '0' && c <= '7'; };
      if (oct(f[i + 1]) && oct(f[i + 2]) && oct(f[i + 3])) {
        out.push_back(static_cast<char>(((f[i + 1] - '0') << 6) | ((f[i + 2] - '0') << 3) | (f[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(f[i]);
  }
  return out;
}

// Only ' ' separates fields, and runs of spaces give no empty fields.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const auto end = line.find(' ', i);
    out.push_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

}  // namespace

std::optional<std::string> mount_device(std::string_view mountinfo, std::string_view mount) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < mountinfo.size()) {
    auto end = mountinfo.find('\n', start);
    if (end == std::string_view::npos) end = mountinfo.size();
    const auto fields = split_spaces(mountinfo.substr(start, end - start));
    start = end + 1;
    // id, parent, major:minor, root, mount point, options, optional fields…, "-", type, source, options
    if (fields.size() < 10 || unescape_mount_field(fields[4]) != mount) continue;
    std::size_t sep = 6;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    if (sep + 2 >= fields.size()) continue;
    const std::string source = unescape_mount_field(fields[sep + 2]);
    // The last entry for a mount point is the one on top; only a block device counts.
    found = source.rfind("/dev/", 0) == 0 ? std::optional<std::string>(source) : std::nullopt;
  }
  return found;
}

bool mount_is_disk_image(std::string_view mountinfo, std::string_view mount) {
  return mount_device(mountinfo, mount).has_value();
}

EjectTools system_eject_tools() {
  EjectTools t;
  t.mount_table = [] {
    std::string text;
    return common::read_whole_file(platform::places::kMountInfo, text) == 0 ? text : std::string();
  };
  t.run = run_command_bounded;
  t.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // udisksctl is counted as present if it is executable at the time the tools are built.
  t.udisks = ::access(platform::places::kUdisksctl, X_OK) == 0;
  return t;
}

void eject_volume(const std::string& mount, const EjectTools& tools) {
  // Each attempt waits 1 s and then rereads the mount table. Once the mount point no longer shows
  // a block device, the loop stops without ejecting, even after an earlier attempt's partial
  // success.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    tools.sleep(1s);
    const auto device = mount_device(tools.mount_table(), mount);
    if (!device) {
      debug_log("[Move] " + mount + " is not a mounted disk image — not ejecting");
      return;
    }
    bool unmounted = false;
    if (tools.udisks) {
      unmounted = tools
                      .run({platform::places::kUdisksctl, {"unmount", "--no-user-interaction", "-b", *device}, {}},
                           platform::places::kUdisksctl, 15s)
                      .ok();
      // A stick or a disk is powered off too; a loop device goes with its image.
      if (unmounted && device->rfind("/dev/loop", 0) != 0)
        (void)tools.run({platform::places::kUdisksctl, {"power-off", "--no-user-interaction", "-b", *device}, {}},
                        platform::places::kUdisksctl, 15s);
    }
    // umount is tried when udisksctl is absent or its unmount failed. The power-off result does
    // not count.
    if (!unmounted)
      unmounted = tools.run({platform::places::kUmount, {mount}, {}}, platform::places::kUmount, 15s).ok();
    if (unmounted) {
      debug_log("[Move] ejected " + mount);
      return;
    }
  }
  debug_log("[Move] could not eject " + mount + " (busy)");
}

void eject_later(std::string mount) {
  try {
    // The mount string moves into the thread. If the thread cannot start, the failure is only
    // logged and nothing is ejected.
    std::thread([mount = std::move(mount)] { eject_volume(mount, system_eject_tools()); }).detach();
  } catch (const std::system_error&) {
    debug_log("[Move] could not start the eject thread");
  }
}

}  // namespace mover
