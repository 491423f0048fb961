// A crash during a save must never cost the file saved before it: a child
// process saves over and over and dies at random points, and after each death
// the file loads whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "delivery/commands.h"
#include "delivery/sweep.h"
#include "temp_home.h"

namespace {

using namespace delivery_test;

constexpr std::size_t kPayloadBytes = 256 << 10;  // an autosave of a long answer
constexpr int kRounds = 30;

// Version n of the saved content: its number, then filler, so a load can be
// checked against the whole of what was saved.
std::string version(unsigned n) {
  std::string s = "v" + std::to_string(n) + ":";
  s.append(kPayloadBytes, static_cast<char>('a' + n % 26));
  return s;
}

// The version a loaded content is, when it is exactly one of them.
std::optional<unsigned> which_version(const std::string& content) {
  const auto colon = content.find(':');
  if (content.empty() || content[0] != 'v' || colon == std::string::npos) return std::nullopt;
  const unsigned n = static_cast<unsigned>(std::stoul(content.substr(1, colon - 1)));
  if (content != version(n)) return std::nullopt;
  return n;
}

delivery::MachineIdReader fixed_id() {
  return [] { return std::optional<std::string>("crash-test-device"); };
}

// Runs `child` in a forked process with its standard output silenced; never returns in the child.
template <class Fn>
pid_t start_child(Fn child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    child();
    ::_exit(0);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class CrashDuringSave : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const auto seed = std::random_device{}();
    rng.seed(seed);
    RecordProperty("seed", std::to_string(seed));
    std::cout << "random seed " << seed << "\n";
  }

  // Kills a child that saves version after version at a random moment, kRounds times;
  // `load` must find a whole version after every kill.
  void kill_while_saving(const std::function<void(unsigned)>& save,
                         const std::function<std::optional<std::string>()>& load) {
    save(0);
    std::uniform_int_distribution<int> delay_us(0, 40000);
    unsigned next = 1;
    for (int round = 0; round < kRounds; ++round) {
      const unsigned first = next;
      next += 100000;  // each child numbers its own versions
      const pid_t pid = start_child([&] {
        for (unsigned n = first;; ++n) save(n);
      });
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
      ::kill(pid, SIGKILL);
      const int status = wait_for(pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;
      const auto content = load();
      ASSERT_TRUE(content) << "round " << round << ": nothing loads after the kill";
      ASSERT_TRUE(which_version(*content)) << "round " << round << ": a mixed or cut file loaded";
    }
  }

  // A child that may write only `limit` bytes to any file dies (SIGXFSZ) at that
  // byte of its one save; the content saved before must load unchanged.
  void die_inside_the_write(const std::function<void(unsigned)>& save,
                            const std::function<std::optional<std::string>()>& load) {
    save(0);
    std::uniform_int_distribution<rlim_t> limit(1, kPayloadBytes);
    for (unsigned round = 1; round <= kRounds; ++round) {
      const rlim_t at = limit(rng);
      const pid_t pid = start_child([&] {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit lim{at, at};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        save(round);
      });
      ASSERT_GT(pid, 0);
      const int status = wait_for(pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "round " << round << " limit " << at;
      const auto content = load();
      ASSERT_TRUE(content) << "limit " << at << ": nothing loads after the crash";
      ASSERT_EQ(which_version(*content), std::optional<unsigned>(0)) << "limit " << at;
    }
  }

  // After the crashes, the start-up sweep leaves only `kept` in `folder`.
  void swept_leaves_only(const fs::path& folder, const std::vector<std::string>& kept) {
    EXPECT_NE(names_in(folder), kept) << "the crashes should have left temporaries to sweep";
    testing::internal::CaptureStdout();
    delivery::sweep_stale_temporaries(paths);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(names_in(folder), kept);
  }

  std::function<void(unsigned)> save_recovery() {
    return [this](unsigned n) { ASSERT_TRUE(delivery::save_recovery(paths, version(n), fixed_id()).ok()); };
  }
  std::function<std::optional<std::string>()> load_recovery() {
    return [this]() -> std::optional<std::string> {
      testing::internal::CaptureStdout();
      auto r = delivery::load_recovery(paths, fixed_id());
      testing::internal::GetCapturedStdout();
      if (!r) return std::nullopt;
      return *r;
    };
  }
  std::function<void(unsigned)> save_resource() {
    return [this](unsigned n) {
      const std::string v = version(n);
      ASSERT_TRUE(delivery::save_resource(paths, "bilde.png", delivery::Bytes(v.begin(), v.end())).ok());
    };
  }
  std::function<std::optional<std::string>()> load_resource() {
    return [this]() -> std::optional<std::string> {
      auto r = delivery::load_resource(paths, "bilde.png");
      if (!r) return std::nullopt;
      return std::string(r->begin(), r->end());
    };
  }

  std::mt19937 rng;
};

TEST_F(CrashDuringSave, RecoveryFileSurvivesKillsAtRandomMoments) {
  kill_while_saving(save_recovery(), load_recovery());
}

TEST_F(CrashDuringSave, RecoveryFileSurvivesADeathAtAnyByteOfTheWrite) {
  die_inside_the_write(save_recovery(), load_recovery());
  swept_leaves_only(*paths.app_data, {"recovery.json"});
}

TEST_F(CrashDuringSave, ResourceSurvivesKillsAtRandomMoments) {
  kill_while_saving(save_resource(), load_resource());
}

TEST_F(CrashDuringSave, ResourceSurvivesADeathAtAnyByteOfTheWrite) {
  die_inside_the_write(save_resource(), load_resource());
  swept_leaves_only(*paths.app_data / "resources", {"bilde.png"});
}

}  // namespace
