#include "delivery/converter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "converter/protocol.h"

extern char** environ;

namespace delivery {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mu;
ConverterSettings g_settings;  // guarded by g_mu

constexpr std::size_t kMaxErrorText = 4096;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The program until it is reaped; dropping it kills and reaps it. A pidfd,
// where the kernel has them, keeps a signal off a process that reused the pid
// and lets poll() see the exit.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (!reaped_) kill();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  // True once it has ended; `status` is then a wait status.
  bool ended(int& status) {
    if (reaped_) {
      status = status_;
      return true;
    }
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    reaped_ = true;
    status = status_;
    return true;
  }

  void kill() {
    if (reaped_) return;
    if (pidfd_) (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    else (void)::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  int status_ = 0;
  bool reaped_ = false;
};

// This process's environment with the font folder set to `font_dir` (or unset).
std::vector<std::string> child_environment(const std::string& font_dir) {
  const std::string key = std::string(docx2pdf::kFontDirEnv) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, key.c_str(), key.size()) != 0) env.emplace_back(*e);
  if (!font_dir.empty()) env.push_back(key + font_dir);
  return env;
}

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? "SIG" + std::string(abbrev) : std::to_string(sig);
}

// "20 s", "1.5 s".
std::string seconds_text(std::chrono::milliseconds d) {
  std::string s = std::to_string(d.count() / 1000);
  if (const auto tenths = d.count() % 1000 / 100) s += "." + std::to_string(tenths);
  return s + " s";
}

// The last line the program wrote on standard error.
std::string refusal_text(const std::string& err) {
  std::string t = common::trim_white_space(common::utf8_lossy(err));
  if (const auto nl = t.find_last_of('\n'); nl != std::string::npos) t = common::trim_white_space(t.substr(nl + 1));
  return t;
}

}  // namespace

void set_converter(ConverterSettings settings) {
  std::lock_guard lock(g_mu);
  g_settings = std::move(settings);
}

ConverterSettings converter() {
  std::lock_guard lock(g_mu);
  return g_settings;
}

common::Status run_converter(const ConverterSettings& settings, std::string_view docx, const docx2pdf::PdfSink& sink) {
  if (settings.program.empty()) return common::err("no converter program");
  const auto deadline = Clock::now() + settings.time_limit;

  // Standard input is a socket, so that writing to a converter that has gone
  // fails with an error instead of a SIGPIPE for the shell.
  int sv[2], out[2], err[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return common::err("cannot start the converter: " + common::errno_text(errno));
  Fd in_parent(sv[0]), in_child(sv[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return common::err("cannot start the converter: " + common::errno_text(errno));
  Fd out_parent(out[0]), out_child(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return common::err("cannot start the converter: " + common::errno_text(errno));
  Fd err_parent(err[0]), err_child(err[1]);

  std::vector<std::string> env_store = child_environment(settings.font_dir);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = settings.program.string();
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_child.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_child.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err_child.get(), STDERR_FILENO);
  // The shell's other descriptors (windows, sockets, files) stay in the shell.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Signals as a fresh program has them, whatever the calling thread blocks or ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  in_child.reset();
  out_child.reset();
  err_child.reset();
  if (rc != 0) return common::err("cannot start the converter: " + common::errno_text(rc));
  Child child(pid);

  // The limits hold before the first byte of the document reaches the program.
  if constexpr (kLimitAddressSpace) {
    const rlimit memory{settings.memory_limit, settings.memory_limit};
    if (::prlimit(pid, RLIMIT_AS, &memory, nullptr) != 0)
      return common::err("cannot limit the converter's memory: " + common::errno_text(errno));
  }

  for (int fd : {in_parent.get(), out_parent.get(), err_parent.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::size_t sent = 0, received = 0;
  std::string error_text;
  bool sink_refused = false, too_large = false;
  int status = 0;
  bool ended = false;
  char buf[65536];
  for (;;) {
    if (!out_parent && !err_parent && ended) break;
    if (!ended && child.ended(status)) ended = true;
    if (ended && !out_parent && !err_parent) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      child.kill();
      return common::err("the converter took longer than " + seconds_text(settings.time_limit) + " and was stopped");
    }
    pollfd fds[4];
    nfds_t n = 0;
    const auto watch = [&](const Fd& fd, short events) {
      if (fd) fds[n++] = {fd.get(), events, 0};
    };
    watch(in_parent, POLLOUT);
    watch(out_parent, POLLIN);
    watch(err_parent, POLLIN);
    // Without a pidfd the exit is seen by looking again every few milliseconds.
    const bool pidfd = child.pidfd() >= 0 && !ended;
    if (pidfd) fds[n++] = {child.pidfd(), POLLIN, 0};
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), ended || pidfd ? left.count() : 20));
    if (n == 0) wait_ms = std::min(wait_ms, 20);
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) {
      child.kill();
      return common::err("cannot watch the converter: " + common::errno_text(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      if (in_parent && fd == in_parent.get()) {
        const ssize_t w = ::send(fd, docx.data() + sent, std::min<std::size_t>(docx.size() - sent, 1 << 16),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) sent += static_cast<std::size_t>(w);
        // All sent, or the program stopped reading: either way it has all it will get.
        if (sent == docx.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) in_parent.reset();
      } else if (out_parent && fd == out_parent.get()) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          received += static_cast<std::size_t>(r);
          if (received > kMaxPdfBytes) {
            too_large = true;
          } else if (!sink(std::string_view(buf, static_cast<std::size_t>(r)))) {
            sink_refused = true;
          }
          if (too_large || sink_refused) {
            child.kill();
            break;
          }
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          out_parent.reset();
        }
      } else if (err_parent && fd == err_parent.get()) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          error_text.append(buf, std::min<std::size_t>(static_cast<std::size_t>(r), kMaxErrorText - std::min(kMaxErrorText, error_text.size())));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          err_parent.reset();
        }
      }
    }
    if (too_large || sink_refused) break;
  }
  if (too_large) return common::err("the converter's PDF is larger than " + std::to_string(kMaxPdfBytes >> 20) + " MiB");
  if (sink_refused) return common::err("the PDF could not be written");
  if (!ended) child.ended(status);

  if (WIFSIGNALED(status))
    return common::err("the converter stopped on " + signal_name(WTERMSIG(status)));
  if (!WIFEXITED(status)) return common::err("the converter stopped");
  switch (WEXITSTATUS(status)) {
    case 0:
      if (received == 0) return common::err("the converter wrote no PDF");
      return common::ok_status();
    case converter::kOutOfMemory: return common::err("the converter ran out of memory");
    default: {
      std::string text = refusal_text(error_text);
      if (text.empty()) text = "the converter failed with status " + std::to_string(WEXITSTATUS(status));
      return common::err(text);
    }
  }
}

}  // namespace delivery
