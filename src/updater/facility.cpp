/*
 * Fetches an update's manifest and signed package through libcurl, and writes the package to disk
 * while a second thread hashes it for the minisign check. It then unpacks the gzip tar into a
 * staging folder and swaps that folder into place. check reads the manifest, and
 * download_and_install runs the rest in order: a private work folder, download_verified,
 * unpack_bundle, then mover's swap. Every transfer goes through run_get, using a Get that holds
 * the limits and a sink; on_body and on_progress reach that Get through a GetState. Space, entry,
 * byte and time bounds come from FacilityConfig and PackageBounds and are checked both before and
 * during writing.
 */
#include "updater/facility.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/files.h"
#include "config/deployment.h"
#include "mover/decide.h"
#include "mover/install.h"
#include "platform/bundle.h"
#include "updater/minisign.h"
#include "updater/package.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// The manifest body is refused past 1 MiB; the sink in check then stops the transfer, and run_get
// reports it as "manifest: stopped".
constexpr std::size_t kManifestLimit = 1 << 20;
constexpr long kReceiveBuffer = 512L << 10;  // the most libcurl takes

// call_once makes curl_global_init run once per process, even when two transfers start on
// different threads at the same moment.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owning wrappers, so that every return from run_get frees the easy handle and the header list.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One GET. `sink` receives the body chunk by chunk (after a 2xx status) and
// answers false to stop; `cancelled` is polled throughout.
struct Get {
  std::string what;  // "manifest" or "download", for error texts
  std::string url;
  std::string accept;
  // Unset, libcurl has no overall timeout. check sets one and a download does not, so a slow
  // download ends through cancelled or a failure.
  std::optional<std::chrono::milliseconds> total_limit;
  // request() replaces this with the config's request_limit.
  std::chrono::milliseconds connect_limit{5000};
  std::optional<long> receive_buffer;  // bytes; libcurl's default (16 KiB) otherwise
  // When false, both the first URL and every redirect are held to HTTPS.
  bool allow_http = false;
  // The third argument is the Content-Length libcurl reports, or empty when none was announced.
  std::function<bool(const char*, std::size_t, std::optional<std::uint64_t>)> sink;
  std::function<bool()> cancelled;
};

// Per-transfer state the callbacks reach through libcurl's user pointer. bad_status and
// sink_stopped tell run_get why a write callback ended the transfer.
struct GetState {
  Get* get;
  CURL* curl;
  std::optional<long> bad_status;
  bool sink_stopped = false;
};

// The response code is read on every chunk, so an error page's body never reaches the sink. A 404
// with a body sets bad_status to 404 and aborts through CURL_WRITEFUNC_ERROR.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<GetState*>(user);
  const std::size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) {
    st->bad_status = code;
    return CURL_WRITEFUNC_ERROR;
  }
  // libcurl gives -1 when no length is known, and that becomes an empty announcement.
  curl_off_t total = -1;
  curl_easy_getinfo(st->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  const std::optional<std::uint64_t> announced =
      total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt;
  if (!st->get->sink(data, len, announced)) {
    st->sink_stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// A nonzero return makes libcurl abort the transfer. With no cancelled callback, this never stops
// it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<GetState*>(user);
  return st->get->cancelled && st->get->cancelled() ? 1 : 0;
}

// Runs the transfer synchronously on the calling thread. The error is chosen in order: a non-2xx
// status, then success, then a stop by the sink, then libcurl's own message, with the error
// buffer's text preferred.
common::Status run_get(Get& g, const std::string& user_agent) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return common::err(g.what + ": cannot start a transfer");
  // The handle only points at this list, so the list must outlive curl_easy_perform, which the
  // unique_ptr in this scope ensures.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, ("Accept: " + g.accept).c_str()));
  GetState st{&g, curl.get(), std::nullopt};
  // libcurl writes its detailed message here. It is zeroed so that an empty first byte means
  // libcurl wrote none.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // A release build speaks HTTPS only, redirects included.
  const char* protocols = g.allow_http ? "http,https" : "https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, g.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Redirects are followed for up to five hops, each held to the same protocols.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which a process with other threads needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(g.connect_limit.count()));
  if (g.total_limit) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(g.total_limit->count()));
  if (g.receive_buffer) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, *g.receive_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  // Progress callbacks are off by default; they are turned on so that on_progress can poll
  // cancelled during the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // This also catches a non-2xx answer with no body, where on_body never ran. A bodiless 404
  // leaves bad_status empty with code 404.
  if (st.bad_status || (rc == CURLE_OK && (code < 200 || code > 299)))
    return common::err(g.what + " answered with status " + std::to_string(st.bad_status.value_or(code)));
  if (rc == CURLE_OK) return common::ok_status();
  // A refusal by the sink makes libcurl fail with a generic write error; this gives it a plainer
  // text.
  if (st.sink_stopped) return common::err(g.what + ": stopped");
  return common::err(g.what + ": " + (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
}

std::string user_agent() { return std::string("ostrelin-updater/") + config::kVersion; }

// Sets the fields both requests share; the caller adds the sink, and for the manifest a total
// limit. The connect limit and check's total limit both come from request_limit.
Get request(const FacilityConfig& config, std::string what, std::string url, std::string accept) {
  Get g;
  g.what = std::move(what);
  g.url = std::move(url);
  g.accept = std::move(accept);
  g.connect_limit = config.request_limit;
  g.allow_http = config.allow_http;
  return g;
}

// Keeps every path of an entry inside the staging folder.
std::optional<std::string> relative_inside(std::string_view entry_path, std::string& root) {
  // Leading "./" pieces are dropped, "." and empty pieces are skipped, and any ".." is refused.
  // The first entry fixes root, which must end in ".app" with something before it, and later
  // entries must share it. Example: "./X.app//Contents/./Info.plist" sets root to "X.app" and
  // returns "Contents/Info.plist". After that, "X.app/" returns "", the bundle folder itself, and
  // "Y.app/a" returns nothing.
  std::string p(entry_path);
  while (p.rfind("./", 0) == 0) p.erase(0, 2);
  if (p.empty() || p.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Using <= makes sure the last piece is taken; a trailing slash yields an empty piece, which is
  // then skipped.
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string part = p.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  if (root.empty()) {
    if (parts[0].size() <= 4 || parts[0].compare(parts[0].size() - 4, 4, ".app") != 0) return std::nullopt;
    root = parts[0];
  } else if (parts[0] != root) {
    return std::nullopt;
  }
  std::string rest;
  for (std::size_t i = 1; i < parts.size(); ++i) rest += (rest.empty() ? "" : "/") + parts[i];
  return rest;
}

// Writes the package to its file and hashes it on a second thread, in blocks
// of 256 KiB: the transfer hands over 16 KiB at a time, and one write and one
// hand-over per block keep the system calls and the thread switches few. Eight
// blocks circle between the two threads, so nothing is allocated per block and
// the ring stays small; when the hashing falls behind, the transfer waits for a
// free block.
class HashingWriter {
 public:
  // Block 0 starts as the one being filled and the other seven wait in free_. Each block reserves
  // 256 KiB once, so appends never reallocate.
  HashingWriter(int fd, minisign::Verifier& verifier) : fd_(fd), verifier_(verifier) {
    for (auto& b : blocks_) b.reserve(kBlock);
    for (std::size_t i = 1; i < blocks_.size(); ++i) free_.push_back(&blocks_[i]);
    current_ = &blocks_[0];
    // If the thread cannot start, thread_ stays unjoinable and flush hashes each block itself.
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: hash in line.
    }
  }
  // Joins the hashing thread on every exit path. download_verified also calls finish itself, to
  // learn of a failed last write.
  ~HashingWriter() { (void)finish(); }
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;

  // 0, or the errno of a failed write.
  int write(const char* data, std::size_t len) {
    // Chunks fill the current block, and a full block is flushed. Example: 16 KiB chunks fill a
    // 256 KiB block on the sixteenth, which then goes out in one write.
    while (len > 0) {
      const std::size_t n = std::min(len, kBlock - current_->size());
      current_->append(data, n);
      data += n;
      len -= n;
      if (current_->size() == kBlock) {
        if (const int e = flush(); e != 0) return e;
      }
    }
    return 0;
  }
  // Writes what is left and returns once every byte has been hashed; 0 or an errno.
  int finish() {
    // finished_ makes a second call, such as the one from the destructor, do nothing.
    if (finished_) return 0;
    finished_ = true;
    // A partly filled last block is flushed here, so the file receives every byte.
    const int e = current_->empty() ? 0 : flush();
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        // closed_ is set under the lock, so the hashing thread, once woken, drains full_ before it
        // leaves.
        closed_ = true;
      }
      ready_.notify_one();
      thread_.join();
    }
    return e;
  }

 private:
  static constexpr std::size_t kBlock = 256u << 10;

  int flush() {
    // The block reaches the file before it is hashed. A failed write returns with the block still
    // current and unhashed.
    if (const int e = common::write_all_fd(fd_, *current_); e != 0) return e;
    if (!thread_.joinable()) {
      verifier_.update(current_->data(), current_->size());
      current_->clear();
      return 0;
    }
    std::unique_lock lock(mu_);
    full_.push_back(current_);
    ready_.notify_one();
    // Waits while all eight blocks are either full or being hashed, until the hashing thread
    // returns one through free_.
    returned_.wait(lock, [&] { return !free_.empty(); });
    current_ = free_.front();
    free_.pop_front();
    return 0;
  }

  // Takes full blocks in the order they were written, so the verifier sees the bytes in file
  // order. Hashing runs outside the lock, so the transfer can fill the next block meanwhile. The
  // loop ends only once closed_ is set and full_ is empty.
  void run() {
    for (;;) {
      std::string* block = nullptr;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !full_.empty() || closed_; });
        if (full_.empty()) return;
        block = full_.front();
        full_.pop_front();
      }
      verifier_.update(block->data(), block->size());
      block->clear();
      {
        std::lock_guard lock(mu_);
        free_.push_back(block);
      }
      returned_.notify_one();
    }
  }

  const int fd_;
  minisign::Verifier& verifier_;
  std::array<std::string, 8> blocks_;
  // Touched only by the writing thread. The other blocks move between full_ and free_ under mu_.
  std::string* current_ = nullptr;
  std::mutex mu_;
  // ready_ wakes the hashing thread for a full block or for the close; returned_ wakes the writer
  // for a free block.
  std::condition_variable ready_, returned_;
  std::deque<std::string*> full_, free_;
  bool closed_ = false;
  bool finished_ = false;
  std::thread thread_;
};

// Used both when the first bytes do not look like a package and when the download ends before that
// many bytes arrived.
constexpr const char* kNotAPackage = "the download is not a package: it does not begin as a gzip-compressed tar";

// How much one step may write into `folder`, and the refusal when that is not enough.
struct WriteLimit {
  std::uint64_t bytes;
  std::string refusal;
};

// room turns the free space, the part to keep free and the limit into the bytes allowed. When the
// result equals limit, the size limit binds and the refusal names it; otherwise free space binds
// and the refusal names it. A result of zero is no error here, and callers decide what to do with
// it.
common::Result<WriteLimit> write_limit(const fs::path& folder, std::uint64_t limit, std::uint64_t keep_free,
                                       const std::string& what) {
  // A folder still to be made takes its space where its nearest existing parent is.
  fs::path probe = folder;
  std::error_code ec;
  // Example: for /a/b/c where only /a exists, probe climbs to /a. It also stops at a root, which
  // has no relative path and is its own parent.
  while (!fs::exists(probe, ec) && probe.has_relative_path() && probe != probe.parent_path())
    probe = probe.parent_path();
  const auto available = available_bytes(probe);
  if (!available) return common::err("read the free space of " + folder.string() + ": " + common::errno_text(errno));
  const std::uint64_t bytes = room(*available, keep_free, limit);
  if (bytes == limit) return WriteLimit{bytes, "the " + what + " is larger than " + std::to_string(limit) + " bytes"};
  return WriteLimit{bytes, "not enough free space in " + folder.string() + " for the " + what + " (" +
                               std::to_string(*available) + " bytes free, " + std::to_string(keep_free) +
                               " to be kept free)"};
}

// Folders get the installed mode; a link is never followed.
common::Status normalise_folders(const fs::path& root) {
  std::error_code ec;
  // lstat looks at the entry itself, so a symbolic link is left as it is. chmod runs only on a
  // folder whose permission bits differ from installed_mode, and any errno is returned.
  const auto fix = [](const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) == installed_mode(true, st.st_mode)) return 0;
    return ::chmod(p.c_str(), installed_mode(true, st.st_mode)) == 0 ? 0 : errno;
  };
  if (const int e = fix(root); e != 0)
    return common::err("unpack: mode of " + root.string() + ": " + common::errno_text(e));
  // directory_options::none keeps the walk out of linked folders. An error ends the loop and is
  // reported after it.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (const int e = fix(it->path()); e != 0)
      return common::err("unpack: mode of " + it->path().string() + ": " + common::errno_text(e));
  }
  if (ec) return common::err("unpack: " + root.string() + ": " + ec.message());
  return common::ok_status();
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

}  // namespace

// Makes one bounded GET of the endpoint. The body then goes to read_manifest with the running
// version and platform, and an empty optional means no update.
common::Result<std::optional<Update>> check(const FacilityConfig& config) {
  std::string body;
  Get g = request(config, "manifest", config.endpoint, "application/json");
  g.total_limit = config.request_limit;
  g.sink = [&body](const char* data, std::size_t len, std::optional<std::uint64_t>) {
    // Stopping here makes run_get return "manifest: stopped".
    if (body.size() + len > kManifestLimit) return false;
    body.append(data, len);
    return true;
  };
  if (auto st = run_get(g, user_agent()); !st.ok()) return common::err(st.error());
  return read_manifest(body, config.running_version, config.platform);
}

// Checks run in order: the key and signature parse, then the trusted comment's signature and
// version, then the space. Only after all of these is the file created and fetched. The file is
// hashed while it is written, and its signature is checked last, after on_complete. Any failure
// once the file exists removes it.
common::Status download_verified(const FacilityConfig& config, const Update& update, const fs::path& file,
                                 DownloadHooks& hooks) {
  auto key = minisign::parse_public_key(config.public_key);
  if (!key.ok()) return common::err(key.error());
  auto sig = minisign::parse_signature(update.signature);
  if (!sig.ok()) return common::err(sig.error());
  // The manifest's version is not signed; the trusted comment is, and its
  // signature is checked before anything is fetched: whoever holds only the
  // manifest gets no download started. The version must be the offered one as
  // text (1.0.31-rc1 is not 1.0.31).
  if (auto st = minisign::verify_trusted_comment(*key, *sig); !st.ok()) return st;
  // A missing version compares unequal to any offered one, so a signature that binds none is
  // refused.
  const auto bound = minisign::trusted_value(sig->trusted_comment, "version");
  if (bound != update.version)
    return common::err("the signature binds version " + bound.value_or("(none)") + ", not the offered " +
                       update.version);

  auto limit = write_limit(file.parent_path(), config.bounds.download_bytes, config.bounds.keep_free, "package");
  if (!limit.ok()) return common::err(limit.error());
  // bytes == 0 means nothing may be written at all, so the refusal comes before any connection is
  // made.
  if (limit->bytes == 0) return common::err(limit->refusal);

  // O_NOFOLLOW refuses a link placed at the file's name, and O_TRUNC drops an earlier partial
  // file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return common::err("create " + file.string() + ": " + common::errno_text(errno));
  minisign::Verifier verifier;
  int write_error = 0;
  std::optional<std::string> refused;
  std::string head;
  std::uint64_t written = 0;
  common::Status got = common::ok_status();
  {
    // The writer lives in this block so that its destructor has joined the hashing thread before
    // fd is closed below.
    HashingWriter writer(fd, verifier);
    Get g = request(config, "download", update.url, "application/octet-stream");
    // Each receive costs a poll, a recv and a call into the sink: a larger buffer
    // makes them fewer (the default 16 KiB means some 6400 rounds for 100 MiB).
    g.receive_buffer = kReceiveBuffer;
    g.cancelled = hooks.cancelled;
    g.sink = [&](const char* data, std::size_t len, std::optional<std::uint64_t> total) {
      // An announced size over the limit is refused before a byte is written.
      if (written == 0 && total && *total > limit->bytes) {
        refused = limit->refusal;
        return false;
      }
      // The first kPackageMagicBytes are gathered across chunks, however small, and judged once
      // complete.
      if (head.size() < kPackageMagicBytes) {
        head.append(data, std::min(len, kPackageMagicBytes - head.size()));
        if (head.size() == kPackageMagicBytes && !begins_like_package(head)) {
          refused = kNotAPackage;
          return false;
        }
      }
      // written never exceeds limit->bytes, so the subtraction cannot wrap. Example: with a 100
      // MiB limit and 99 MiB written, a 2 MiB chunk is refused.
      if (len > limit->bytes - written) {
        refused = limit->refusal;
        return false;
      }
      if (const int e = writer.write(data, len); e != 0) {
        write_error = e;
        return false;
      }
      written += len;
      if (hooks.on_chunk) hooks.on_chunk(len, total);
      return true;
    };
    got = run_get(g, user_agent());
    // A failed final write counts only if no write in the sink failed first, so the first errno is
    // kept.
    if (const int e = writer.finish(); e != 0 && !write_error) write_error = e;
  }
  ::close(fd);
  // Removes the partial or unverified file before returning the text.
  const auto fail = [&](std::string text) {
    std::error_code ec;
    fs::remove(file, ec);
    return common::err(std::move(text));
  };
  // A refusal is reported first; the transfer also failed, but only with libcurl's less telling
  // write error.
  if (refused) return fail(*refused);
  if (write_error) return fail("write " + file.string() + ": " + common::errno_text(write_error));
  if (!got.ok()) return fail(got.error());
  if (head.size() < kPackageMagicBytes) return fail(kNotAPackage);
  // on_complete may give up after the full download. The signature is checked only when
  // on_complete lets the installation go on.
  if (hooks.on_complete && !hooks.on_complete()) return fail("the installation was given up");
  if (auto st = verifier.finish(*key, *sig); !st.ok()) return fail(st.error());
  return common::ok_status();
}

// Extracts the gzip tar into staging entry by entry, holding every path inside one ".app" root,
// which maps to staging itself. Time is checked before each header and each data block, and the
// entry count and written bytes are checked against bounds. After extraction the folders get their
// modes, and the bundle must report the given version and hold an executable program.
common::Status unpack_bundle(const fs::path& package, const fs::path& staging, std::string_view version,
                             const PackageBounds& bounds) {
  const auto started = std::chrono::steady_clock::now();
  const auto out_of_time = [&] { return std::chrono::steady_clock::now() - started >= bounds.unpack_time; };
  // download_and_install removes staging just before this call, so the space is read at its
  // parent.
  auto limit = write_limit(staging.parent_path(), bounds.unpacked_bytes, bounds.keep_free, "unpacked bundle");
  if (!limit.ok()) return common::err(limit.error());
  const std::string too_long =
      "unpack: took more than " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bounds.unpack_time).count()) + " s";

  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // The modes are set from installed_mode() exactly, whatever this process's umask.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
    return common::err(std::string("unpack: ") + archive_error_string(in.get()));
  std::string root;
  std::uint64_t entries = 0, bytes = 0;
  for (;;) {
    if (out_of_time()) return common::err(too_long);
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN is let through; anything worse ends the unpack.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return common::err(std::string("unpack: ") + archive_error_string(in.get()));
    if (++entries > bounds.entries)
      return common::err("unpack: more than " + std::to_string(bounds.entries) + " entries");
    const char* raw = archive_entry_pathname(entry);
    // root persists across calls, so the first entry fixes the bundle name that every later entry
    // must carry.
    const auto rel = relative_inside(raw ? raw : "", root);
    if (!rel) return common::err(std::string("unpack: an entry outside the bundle: ") + (raw ? raw : ""));
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    // Only hard links, files, folders and symbolic links are accepted; devices, fifos and other
    // types are refused.
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return common::err(std::string("unpack: an entry of an unexpected type: ") + raw);
    // The bundle itself is a folder: a link or a file there would put whatever
    // it names in the bundle's place.
    if (rel->empty() && (hardlink || type != AE_IFDIR))
      return common::err(std::string("unpack: the bundle is not a folder: ") + raw);
    if (hardlink) {
      const auto link_rel = relative_inside(hardlink, root);
      if (!link_rel || link_rel->empty())
        return common::err(std::string("unpack: a link outside the bundle: ") + hardlink);
      // The link's target is rewritten to the place under staging where that entry was written.
      archive_entry_set_hardlink(entry, (staging / *link_rel).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*rel, target))
        return common::err(std::string("unpack: a link leaving the bundle: ") + raw + " -> " + (target ? target : ""));
    } else {
      // Files and folders get installed_mode's permissions, which ARCHIVE_EXTRACT_PERM applies as
      // given.
      archive_entry_set_perm(entry, installed_mode(type == AE_IFDIR, archive_entry_perm(entry)));
    }
    // A size in the header beyond what is left is refused before its data.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limit->bytes - bytes)
      return common::err("unpack: " + limit->refusal);
    // The ".app" name is dropped: the root lands at staging and the rest goes under it.
    archive_entry_set_pathname(entry, (rel->empty() ? staging : staging / *rel).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return common::err(std::string("unpack: ") + archive_error_string(out.get()));
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(in.get(), &buf, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return common::err(std::string("unpack: ") + archive_error_string(in.get()));
      // bytes counts data across all entries, so the limit covers the whole bundle, and it is
      // checked before each block is written.
      if (size > limit->bytes - bytes) return common::err("unpack: " + limit->refusal);
      bytes += size;
      if (out_of_time()) return common::err(too_long);
      if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
        return common::err(std::string("unpack: ") + archive_error_string(out.get()));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return common::err(std::string("unpack: ") + archive_error_string(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return common::err(std::string("unpack: ") + archive_error_string(out.get()));
  // An archive that reads cleanly but lists no entry is refused.
  if (entries == 0) return common::err("unpack: the package is empty");
  // Folders the package did not list were made with this process's umask.
  if (auto st = normalise_folders(staging); !st.ok()) return st;

  // A bundle that calls itself another version would be offered the same update
  // again at every launch.
  const auto found = platform::bundle::short_version(staging);
  // A missing or unreadable version is refused as a mismatch.
  if (found != version)
    return common::err("the package holds version " + found.value_or("(unreadable)") + ", not " + std::string(version));
  const fs::path binary = platform::bundle::binary(staging, config::kExecutableName);
  struct stat st{};
  // stat follows a link, so the program may be a link, provided it leads to a regular file the
  // owner can execute.
  if (::stat(binary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return common::err("the package has no program at " + binary.string());
  return common::ok_status();
}

// Downloads and unpacks beside bundle, in the same folder, so staging and bundle share that folder
// when swap_into_place runs.
common::Status download_and_install(const FacilityConfig& config, const Update& update, const fs::path& bundle,
                                    DownloadHooks& hooks) {
  const fs::path folder = bundle.parent_path();
  const std::string name = bundle.filename().string();
  if (!mover::writable(folder)) return common::err("the folder " + folder.string() + " is not writable");
  mover::remove_leftovers(folder, name);
  // Leftovers of earlier attempts with this name are removed first, and the process id goes into
  // the install names.
  const auto names = mover::install_names(folder, name, static_cast<long>(::getpid()));
  // The package goes to a private folder of its own, removed whatever happens;
  // its name is a leftover's, so that a later launch sweeps it after a kill.
  const fs::path work = names.staging.string() + ".download";
  std::error_code ec;
  // An older work folder of the same name is removed so that mkdir, which fails on an existing
  // path, can succeed; 0700 keeps the package private.
  fs::remove_all(work, ec);
  if (::mkdir(work.c_str(), 0700) != 0)
    return common::err("create " + work.string() + ": " + common::errno_text(errno));
  // Removes the work folder on every return, the early ones included.
  struct RemoveWork {
    fs::path path;
    ~RemoveWork() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } remove_work{work};
  const fs::path download = work / "package.tar.gz";
  if (auto st = download_verified(config, update, download, hooks); !st.ok()) return st;
  // Staging is cleared before unpacking, so nothing from an earlier attempt mixes in.
  fs::remove_all(names.staging, ec);
  auto unpacked = unpack_bundle(download, names.staging, update.version, config.bounds);
  // The package is removed as soon as it is unpacked, freeing its space before the swap.
  fs::remove_all(work, ec);
  if (!unpacked.ok()) {
    fs::remove_all(names.staging, ec);
    return unpacked;
  }
  // Only a bundle that unpacked fully and passed the version and program checks reaches the sync
  // and the swap.
  mover::sync_file_system(folder);
  auto swapped = mover::swap_into_place(names, mover::system_rename_ops());
  if (!swapped.ok()) return common::err(swapped.error());
  return common::ok_status();
}

}  // namespace updater
