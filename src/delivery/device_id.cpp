// Device identifier for the recovery signature: the machine id when the
// system has one, else an identifier made once and kept in the data folder.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "delivery/commands.h"
#include "delivery/files.h"

namespace delivery {
namespace {

namespace fs = std::filesystem;

// Gives nullopt for a missing or unreadable file, non-UTF-8 bytes or whitespace-only content, so
// an empty machine-id file falls through to the next source.
std::optional<std::string> read_trimmed(const fs::path& p) {
  auto content = files::read_file(p);
  if (!content || !common::is_valid_utf8(*content)) return std::nullopt;
  std::string t = common::trim_white_space(*content);
  if (t.empty()) return std::nullopt;
  return t;
}

std::int64_t now_nanos() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // An out-of-range clock counts as 0 rather than wrapping.
  const auto max_secs = duration_cast<seconds>(nanoseconds::max());
  const auto min_secs = duration_cast<seconds>(nanoseconds::min());
  if (since >= max_secs || since <= min_secs) return 0;
  return duration_cast<nanoseconds>(since).count();
}

// Appends the low `bytes` bytes of v, least significant first: v=0x0102 with bytes=2 appends 0x02
// then 0x01.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The seed is 8 bytes of the clock, plus 4 bytes of the process id when with_pid is set. The
// result is the first 32 hex characters of its SHA-256, which is 128 bits.
std::string make_id(bool with_pid) {
  std::string seed;
  put_le(seed, static_cast<std::uint64_t>(now_nanos()), 8);
  if (with_pid) put_le(seed, static_cast<std::uint32_t>(::getpid()), 4);
  return common::sha256_hex(seed).substr(0, 32);
}

}  // namespace

std::optional<std::string> read_machine_id() {
  // The paths are tried in order, and the first one with non-blank UTF-8 content wins.
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
    if (auto id = read_trimmed(p)) return id;
  return std::nullopt;
}

std::string get_or_create_device_id(const platform::Paths& paths, const MachineIdReader& reader) {
  if (reader)
    if (auto id = reader()) return *id;
  // A stored id beats a freshly made one so the id, and the recovery signatures made with it, stay
  // the same across runs. Without a data folder the id is new on every call and is never kept. The
  // write results are discarded, so if the file was not kept, the next call makes yet another id.
  if (!paths.app_data) return make_id(false);
  const fs::path file = *paths.app_data / "device_id.txt";
  if (auto stored = read_trimmed(file)) return *stored;
  const std::string id = make_id(true);
  (void)files::ensure_folder(*paths.app_data);
  (void)common::write_file_atomically(file, id);
  return id;
}

}  // namespace delivery
