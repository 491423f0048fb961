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
#include <memory>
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

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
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

}  // namespace

namespace {

// A started converter and the shell's ends of its standard input and output;
// its standard error is the shell's.
struct Running {
  std::unique_ptr<Child> child;
  Fd in, out;
};

common::Result<std::unique_ptr<Running>> start(const ConverterSettings& settings) {
  // Standard input is a socket, so that writing to a converter that has gone
  // fails with an error instead of a SIGPIPE for the shell.
  int sv[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return common::err("cannot start the converter: " + common::errno_text(errno));
  auto run = std::make_unique<Running>();
  run->in.reset(sv[0]);
  Fd in_child(sv[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return common::err("cannot start the converter: " + common::errno_text(errno));
  run->out.reset(out[0]);
  Fd out_child(out[1]);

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
  if (rc != 0) return common::err("cannot start the converter: " + common::errno_text(rc));
  run->child = std::make_unique<Child>(pid);

  // The limits hold before the first byte of a document reaches the program.
  if constexpr (kLimitAddressSpace) {
    const rlimit memory{settings.memory_limit, settings.memory_limit};
    if (::prlimit(pid, RLIMIT_AS, &memory, nullptr) != 0)
      return common::err("cannot limit the converter's memory: " + common::errno_text(errno));
  }
  for (int fd : {run->in.get(), run->out.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return run;
}

// The converter kept running between conversions, with the settings it was
// started with: a conversion then pays neither a process start nor the
// loading of its fonts.
std::mutex g_warm_mu;
std::unique_ptr<Running> g_warm;     // guarded by g_warm_mu
ConverterSettings g_warm_settings;  // guarded by g_warm_mu

// The warm converter, when it was started with these settings and still runs.
std::unique_ptr<Running> take_warm(const ConverterSettings& settings) {
  std::unique_ptr<Running> warm;
  {
    std::lock_guard lock(g_warm_mu);
    if (!g_warm || !(g_warm_settings == settings)) return nullptr;
    warm = std::move(g_warm);
  }
  int status = 0;
  if (warm->child->ended(status)) return nullptr;
  return warm;
}

void keep_warm(const ConverterSettings& settings, std::unique_ptr<Running> run) {
  std::unique_ptr<Running> dropped;  // ended once the lock is let go
  std::lock_guard lock(g_warm_mu);
  dropped = std::move(g_warm);
  g_warm = std::move(run);
  g_warm_settings = settings;
}

// One conversion on a running converter. `reusable` says whether it may serve
// the next one: it answered in full and was not stopped.
common::Status drive(Running& run, const ConverterSettings& settings, std::string_view docx,
                     const docx2pdf::PdfSink& sink, bool& reusable) {
  reusable = false;
  if (docx.size() > converter::kMaxInputBytes) return common::err("the document is too large");
  const auto deadline = Clock::now() + settings.time_limit;
  Child& child = *run.child;
  const std::string head = converter::request_head(docx.size());
  const std::size_t total = head.size() + docx.size();
  std::size_t sent = 0, received = 0;
  std::string frames;  // what arrived and is not handed on yet
  bool writing = true, sink_refused = false, too_large = false, leaving = false;
  char buf[65536];
  for (;;) {
    // Whole frames first.
    while (frames.size() >= 5) {
      const char kind = frames[0];
      const std::uint64_t length = converter::little_endian(std::string_view(frames).substr(1, 4));
      if (length > converter::kMaxFrameBytes || (kind != converter::kPdf && kind != converter::kDone &&
                                                 kind != converter::kRefused && kind != converter::kLeaving)) {
        child.kill();
        return common::err("the converter answered something that is no PDF");
      }
      if (frames.size() < 5 + length) break;
      const std::string_view payload = std::string_view(frames).substr(5, length);
      if (kind == converter::kLeaving) {
        leaving = true;
        frames.erase(0, 5 + length);
        continue;
      }
      if (kind == converter::kDone || kind == converter::kRefused) {
        const bool done = kind == converter::kDone;
        std::string text(payload);
        frames.erase(0, 5 + length);
        reusable = frames.empty() && !writing && !leaving;
        if (!done) return common::err(text.empty() ? "the converter refused the document" : text);
        if (received == 0) return common::err("the converter wrote no PDF");
        return common::ok_status();
      }
      received += payload.size();
      if (received > kMaxPdfBytes) {
        too_large = true;
      } else if (!sink(payload)) {
        sink_refused = true;
      }
      frames.erase(0, 5 + length);
      if (too_large || sink_refused) break;
    }
    if (too_large || sink_refused) break;

    int status = 0;
    if (!run.out) {
      // Its output ended without an answer: it has gone, or is going.
      while (!child.ended(status)) {
        if (Clock::now() >= deadline) {
          child.kill();
          return common::err("the converter took longer than " + seconds_text(settings.time_limit) + " and was stopped");
        }
        ::poll(nullptr, 0, 5);
      }
      if (WIFSIGNALED(status)) return common::err("the converter stopped on " + signal_name(WTERMSIG(status)));
      return common::err("the converter ended without an answer (status " + std::to_string(WEXITSTATUS(status)) + ")");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      child.kill();
      return common::err("the converter took longer than " + seconds_text(settings.time_limit) + " and was stopped");
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (writing) fds[n++] = {run.in.get(), POLLOUT, 0};
    fds[n++] = {run.out.get(), POLLIN, 0};
    if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      child.kill();
      return common::err("cannot watch the converter: " + common::errno_text(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (writing && fds[i].fd == run.in.get()) {
        const std::string_view next = sent < head.size() ? std::string_view(head).substr(sent)
                                                         : docx.substr(sent - head.size());
        const ssize_t w = ::send(run.in.get(), next.data(), std::min<std::size_t>(next.size(), 1 << 16),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) sent += static_cast<std::size_t>(w);
        // All sent, or the program stopped reading: it has all it will get.
        if (sent == total) writing = false;
        else if (w < 0 && errno != EAGAIN && errno != EINTR) writing = false, run.in.reset();
      } else if (fds[i].fd == run.out.get()) {
        const ssize_t r = ::read(run.out.get(), buf, sizeof buf);
        if (r > 0) frames.append(buf, static_cast<std::size_t>(r));
        else if (r == 0 || (errno != EAGAIN && errno != EINTR)) run.out.reset();
      }
    }
  }
  child.kill();
  if (too_large) return common::err("the converter's PDF is larger than " + std::to_string(kMaxPdfBytes >> 20) + " MiB");
  return common::err("the PDF could not be written");
}

}  // namespace

void set_converter(ConverterSettings settings) {
  {
    std::lock_guard lock(g_mu);
    g_settings = std::move(settings);
  }
  // A converter started with other settings (or in another environment) is of no use.
  std::unique_ptr<Running> dropped;
  std::lock_guard lock(g_warm_mu);
  dropped = std::move(g_warm);
}

ConverterSettings converter() {
  std::lock_guard lock(g_mu);
  return g_settings;
}

common::Status run_converter(const ConverterSettings& settings, std::string_view docx, const docx2pdf::PdfSink& sink) {
  if (settings.program.empty()) return common::err("no converter program");
  std::unique_ptr<Running> run = take_warm(settings);
  if (!run) {
    auto started = start(settings);
    if (!started) return common::err(started.error());
    run = std::move(*started);
  }
  bool reusable = false;
  common::Status st = drive(*run, settings, docx, sink, reusable);
  if (!reusable) {
    // Started now, it is ready (its fonts loaded) by the next conversion.
    auto next = start(settings);
    run = next ? std::move(*next) : nullptr;
  }
  if (run) keep_warm(settings, std::move(run));
  return st;
}

}  // namespace delivery
