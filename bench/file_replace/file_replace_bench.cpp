// Replacing a file whole against overwriting it in place, side by side in one
// run: medians and 95th percentiles per size. Usage: file_replace_bench [folder] [rounds]
// The folder should lie on the disk the data folder uses (not a tmpfs).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The write the recovery file and the resources had before: truncate, write, close.
bool overwrite_in_place(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = common::write_all_fd(fd, bytes) == 0;
  return ::close(fd) == 0 && ok;
}

struct Stats {
  double median, p95;
};

Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

template <class Fn>
double time_ms(Fn fn) {
  const auto t0 = Clock::now();
  if (!fn()) {
    std::fprintf(stderr, "a write failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "bench-file-replace";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  fs::create_directories(folder);
  std::printf("folder %s, %d rounds each, interleaved\n", folder.c_str(), rounds);
  std::printf("%-10s %-22s %-22s %s\n", "size", "in place (median/p95)", "atomic (median/p95)", "ratio of medians");
  for (std::size_t size : {std::size_t(4) << 10, std::size_t(200) << 10, std::size_t(5) << 20}) {
    std::vector<double> plain, atomic;
    for (int i = 0; i < rounds; ++i) {
      const std::string bytes(size, static_cast<char>('a' + i % 26));
      plain.push_back(time_ms([&] { return overwrite_in_place(folder / "in-place.bin", bytes); }));
      atomic.push_back(time_ms([&] { return common::write_file_atomically(folder / "atomic.bin", bytes).ok(); }));
    }
    const Stats p = stats(plain), a = stats(atomic);
    std::printf("%-10zu %8.3f / %-11.3f %8.3f / %-11.3f %.1f\n", size, p.median, p.p95, a.median, a.p95,
                a.median / p.median);
  }
  fs::remove_all(folder);
  return 0;
}
