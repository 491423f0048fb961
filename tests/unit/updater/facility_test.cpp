// The update facility against a local HTTP server: the manifest check, the
// verified download, unpacking the bundle, and the whole installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "http_server.h"
#include "support.h"
#include "updater/facility.h"

namespace {

using namespace updater_test;

// Fixture: one signed release is built for the whole suite, while gtest makes a fresh fixture, and
// so a fresh HttpServer, for every test, so each test starts with no routes and an empty request
// log.
class Facility : public ::testing::Test {
 protected:
  // Making keys and a signed package is done once per suite; the statics hold the release's
  // folder, trusted keys, package bytes and signature for every test to use.
  static void SetUpTestSuite() {
    release_ = std::make_unique<Release>("facility_test");
    dir_ = release_->dir;
    keys_ = release_->keys;
    // A second key pair in the same folder, used to sign with a key the config does not trust.
    other_ = make_keys(dir_, "other");
    package_ = release_->package;
    good_sig_ = release_->signature;
  }
  static void TearDownTestSuite() { release_.reset(); }

  // A config aimed at this test's server that claims to run 1.0.30 on linux-x86_64 and trusts
  // keys_. allow_http is on because the local server speaks plain HTTP. manifest_path picks the
  // route, so a test can aim at an unrouted path to get a 404.
  updater::FacilityConfig config(const std::string& manifest_path = "/latest.json") {
    updater::FacilityConfig c;
    c.endpoint = server_.url(manifest_path);
    c.running_version = "1.0.30";
    c.platform = "linux-x86_64";
    c.public_key = keys_.pub_line;
    c.allow_http = true;
    return c;
  }
  // An offer of the package at /pkg.tar.gz. It defaults to good_sig_ and version 1.0.31, the pair
  // a download needs to pass, as the failure cases show. The two empty strings are fields these
  // tests leave blank.
  updater::Update update(std::string sig = good_sig_, std::string version = "1.0.31") {
    return {std::move(version), "", "", server_.url("/pkg.tar.gz"), std::move(sig)};
  }

  static std::unique_ptr<Release> release_;
  static fs::path dir_;
  static Keys keys_, other_;
  static std::string package_, good_sig_;
  // Made by the fixture's constructor and stopped in its destructor, which joins every connection
  // thread.
  HttpServer server_;
};
// The out-of-class definitions the static members need.
std::unique_ptr<Release> Facility::release_;
fs::path Facility::dir_;
Keys Facility::keys_, Facility::other_;
std::string Facility::package_, Facility::good_sig_;

TEST_F(Facility, CheckAsksTheEndpointForTheManifest) {
  // A manifest offering 1.0.31 for the configured platform. That is newer than the running 1.0.30,
  // so check yields an update.
  const std::string manifest = R"({"version":"1.0.31","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})";
  server_.route("/latest.json", {200, manifest});
  auto r = updater::check(config());
  ASSERT_TRUE(r.ok()) << r.error();
  // The value is an optional-like update: engaged when there is something to install, empty when
  // the versions match (see the /same.json check).
  ASSERT_TRUE(r.value());
  EXPECT_EQ(r.value()->version, "1.0.31");
  // The server is new for this test, so the first recorded request is this check's.
  const auto req = server_.requests().at(0);
  EXPECT_NE(req.find("\r\nAccept: application/json"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nUser-Agent: ostrelin-updater/"), std::string::npos) << req;

  // A manifest naming the running version 1.0.30: the check succeeds but offers nothing.
  server_.route("/same.json", {200, R"({"version":"1.0.30"})"});
  auto same = updater::check(config("/same.json"));
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_FALSE(same.value());

  const struct {
    const char* name;
    updater::FacilityConfig cfg;
    std::string error_start;
  } failures[] = {
      {"status", config("/missing.json"), "manifest answered with status 404"},
      {"nobody listens", [&] {
         // Port 1 on loopback is taken to have no listener, so the connection itself fails.
         auto c = config();
         c.endpoint = "http://127.0.0.1:1/latest.json";
         return c;
       }(), "manifest: "},
      // A release build speaks HTTPS only.
      {"plain HTTP refused", [&] {
         // The same endpoint with plain HTTP forbidden: the check must refuse before it connects.
         auto c = config();
         c.allow_http = false;
         return c;
       }(), "manifest: "},
  };
  for (const auto& f : failures) {
    auto r = updater::check(f.cfg);
    ASSERT_FALSE(r.ok()) << f.name;
    // rfind(x, 0) can only match at position 0, so this tests that the error begins with
    // error_start.
    EXPECT_EQ(r.error().rfind(f.error_start, 0), 0u) << f.name << ": " << r.error();
  }
  // Three requests reach the server: the first check, /same.json and /missing.json. Port 1 is a
  // different address, and the plain-HTTP check must not connect at all.
  EXPECT_EQ(server_.requests().size(), 3u) << "the refused plain-HTTP check reached the server";
}

TEST_F(Facility, DownloadReportsChunksAndVerifiesAsItGoes) {
  // With no Content-Length, the body ends when the server closes, and on_chunk must receive
  // nullopt as the total.
  for (const bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "with a length" : "without a length");
    // Reply fields in order: status, body, announce_length, no stall, 4096-byte sends, no pause.
    // The small sends are what make several on_chunk calls expected.
    server_.route("/pkg.tar.gz", {200, package_, announce, std::string::npos, 4096, 0ms});
    std::size_t received = 0;
    int chunks = 0, completions = 0;
    std::optional<std::uint64_t> total;
    updater::DownloadHooks hooks;
    hooks.on_chunk = [&](std::size_t len, std::optional<std::uint64_t> t) {
      received += len;
      ++chunks;
      total = t;
    };
    // The comma expression counts the call and returns true, letting the download finish;
    // returning false gives up (see the last part of the giving-up test).
    hooks.on_complete = [&] { return ++completions, true; };
    const fs::path file = dir_ / "download";
    auto st = updater::download_verified(config(), update(), file, hooks);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read(file), package_);
    EXPECT_EQ(received, package_.size());
    EXPECT_GT(chunks, 1);
    EXPECT_EQ(completions, 1);
    // total holds the value from the last on_chunk call: the announced size, or nullopt when no
    // length was sent.
    EXPECT_EQ(total, announce ? std::optional<std::uint64_t>(package_.size()) : std::nullopt);
  }
  // The last request is the second pass's download.
  const auto req = server_.requests().back();
  EXPECT_NE(req.find("\r\nAccept: application/octet-stream"), std::string::npos) << req;
}

TEST_F(Facility, PackageOfManyBlocksIsWrittenAndHashedInOrder) {
  // Many of the writer's blocks and a partial one, arriving in pieces that do
  // not line up with them.
  std::string big = package_.substr(0, 2) + noise(5 * 1024 * 1024 + 12345, 88172645u);
  write(dir_ / "big.tar", big);
  // Signed for 1.0.31 with the trusted key, so only the bytes decide the outcome.
  const std::string sig = sign(keys_, dir_ / "big.tar", "1.0.31");
  // 77777-byte sends are not a power of two, so the piece edges fall inside the writer's blocks.
  server_.route("/pkg.tar.gz", {200, big, true, std::string::npos, 77777, 0ms});
  updater::DownloadHooks hooks;
  const fs::path file = dir_ / "download";
  auto st = updater::download_verified(config(), update(sig), file, hooks);
  ASSERT_TRUE(st.ok()) << st.error();
  // Unlike EXPECT_EQ, this prints no 5 MiB values if it fails.
  EXPECT_TRUE(read(file) == big);

  // Offset 3·1024·1024 + 5 = 3145733. The size and the gzip start stay the same, so only hashing
  // every byte in order can catch it.
  big[3 * 1024 * 1024 + 5] ^= 1;  // one bit in a middle block
  server_.route("/pkg.tar.gz", {200, big, true, std::string::npos, 77777, 0ms});
  auto bad = updater::download_verified(config(), update(sig), file, hooks);
  // An unexpected success maps to "", so it shows up as a mismatch instead of calling error() on a
  // success.
  EXPECT_EQ(bad.ok() ? "" : bad.error(), "signature verification failed");
}

TEST_F(Facility, DownloadFailuresLeaveNoFile) {
  std::string tampered = package_;
  // Flips bit 0x40 of the byte one third of the way in; the size stays the same.
  tampered[tampered.size() / 3] ^= 0x40;
  // Signatures by the trusted key over dir_/pkg.tar.gz that bind other versions than the offered
  // 1.0.31.
  const std::string old_sig = sign(keys_, dir_ / "pkg.tar.gz", "1.0.29");
  const std::string rc_sig = sign(keys_, dir_ / "pkg.tar.gz", "1.0.31-rc1");
  std::string forged_sig = old_sig;  // an older package's signature, its comment made to name the offered version
  // 14 is the length of "version:1.0.29", so the whole word is swapped. The trusted comment no
  // longer matches the one its signature covers.
  forged_sig.replace(forged_sig.find("version:1.0.29"), 14, "version:1.0.31");
  const struct {
    const char* name;
    Reply reply;
    std::string sig;
    std::string error;
    // Whether the server must see a download. Faults visible in the signature alone must stop the
    // update before any connection is made.
    bool requested;
  } cases[] = {
      {"altered package", {200, tampered}, good_sig_, "signature verification failed", true},
      // Whoever holds only the manifest gets no download started.
      {"another key", {200, package_}, sign(other_, dir_ / "pkg.tar.gz", "1.0.31"), "", false},
      {"a forged trusted comment", {200, package_}, forged_sig, "trusted comment verification failed", false},
      {"an older package signed for its own version", {200, package_}, old_sig,
       "the signature binds version 1.0.29, not the offered 1.0.31", false},
      {"a pre-release offered as its release", {200, package_}, rc_sig,
       "the signature binds version 1.0.31-rc1, not the offered 1.0.31", false},
      {"not a signature", {200, package_}, "garbage", "the signature is not a minisign signature", false},
      {"server error", {500, "oops"}, good_sig_, "download answered with status 500", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/pkg.tar.gz", c.reply);
    // Counted first, so the check below sees whether this case added a request.
    const auto before = server_.requests().size();
    updater::DownloadHooks hooks;
    const fs::path file = dir_ / "download";
    auto st = updater::download_verified(config(), update(c.sig), file, hooks);
    ASSERT_FALSE(st.ok());
    // An empty expected error means only the failure is checked; the another-key message carries
    // key ids not spelled out here.
    if (!c.error.empty()) {
      EXPECT_EQ(st.error(), c.error);
    }
    // Whether it fails before or after the transfer, the target file must not remain.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(server_.requests().size() > before, c.requested);
  }
}

TEST_F(Facility, DownloadIsBoundedAndStopsAtWhatIsNotAPackage) {
  // A signature that does not match matters only at the end: these are all
  // ended on their bytes, before it is checked.
  const std::string gzip_start = package_.substr(0, 2);
  // The gzip start plus 64 << 10 = 65536 bytes of noise. Sent endlessly with no length, the body
  // has no end of its own.
  const std::string endless_package = gzip_start + noise(64 << 10, 7u);
  // A config whose download_bytes limit is the given count.
  const auto bounded = [&](std::uint64_t bytes) {
    auto c = config();
    c.bounds.download_bytes = bytes;
    return c;
  };
  // available_bytes yields an optional. keep_free is set 1 GiB (1 << 30) above the free space, so
  // no package can fit.
  const auto available = updater::available_bytes(dir_);
  ASSERT_TRUE(available);
  auto no_room = config();
  no_room.bounds.keep_free = *available + (1ull << 30);
  const struct {
    const char* name;
    Reply reply;
    updater::FacilityConfig cfg;
    std::string error;  // how the error begins
    // The most bytes on_chunk may report before the download stops. The endless body may reach the
    // 1 MiB limit, and a one-byte body may report its byte. Refusals based on headers or free
    // space must stop before any byte is reported.
    std::uint64_t most_received;
  } cases[] = {
      {"endless body", {200, endless_package, false, std::string::npos, 0, 0ms, false, true}, bounded(1 << 20),
       "the package is larger than 1048576 bytes", 1 << 20},
      {"announced over the limit", {200, package_}, bounded(package_.size() - 1),
       "the package is larger than " + std::to_string(package_.size() - 1) + " bytes", 0},
      {"no room at all", {200, package_}, no_room, "not enough free space in " + dir_.string() + " for the package (", 0},
      {"a web page", {200, "<!doctype html><title>Not here</title>", false, std::string::npos, 0, 0ms, false, true},
       config(), "the download is not a package: it does not begin as a gzip-compressed tar", 0},
      {"a tar left uncompressed", {200, std::string(10240, '\0')}, config(),
       "the download is not a package: it does not begin as a gzip-compressed tar", 0},
      {"one byte", {200, gzip_start.substr(0, 1)}, config(),
       "the download is not a package: it does not begin as a gzip-compressed tar", 1},
      {"empty", {200, ""}, config(), "the download is not a package: it does not begin as a gzip-compressed tar", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/pkg.tar.gz", c.reply);
    std::uint64_t received = 0;
    updater::DownloadHooks hooks;
    hooks.on_chunk = [&](std::size_t len, std::optional<std::uint64_t>) { received += len; };
    const fs::path file = dir_ / "download";
    auto st = updater::download_verified(c.cfg, update(), file, hooks);
    ASSERT_FALSE(st.ok());
    // Only the start is compared, since some messages go on with sizes not known here.
    EXPECT_EQ(st.error().substr(0, c.error.size()), c.error) << st.error();
    EXPECT_LE(received, c.most_received);
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(Facility, GivingUpStopsTheTransferAndTheInstallation) {
  // 1024-byte sends with 20 ms pauses keep the transfer running after the first chunk sets cancel.
  server_.route("/pkg.tar.gz", {200, package_, true, std::string::npos, 1024, 20ms});
  std::atomic<bool> cancel{false};
  updater::DownloadHooks hooks;
  // The first chunk asks to give up; the download polls cancelled and must stop and remove its
  // file.
  hooks.on_chunk = [&](std::size_t, std::optional<std::uint64_t>) { cancel = true; };
  hooks.cancelled = [&] { return cancel.load(); };
  auto st = updater::download_verified(config(), update(), dir_ / "download", hooks);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(dir_ / "download"));

  server_.route("/pkg.tar.gz", {200, package_});
  updater::DownloadHooks late;
  late.on_complete = [] { return false; };  // the watch gave up just as the last byte came
  // Here the whole body has arrived and is valid, yet on_complete returning false must still fail
  // the download with the given-up message.
  auto given_up = updater::download_verified(config(), update(), dir_ / "download", late);
  EXPECT_EQ(given_up.ok() ? "" : given_up.error(), "the installation was given up");
}

// A complete bundle of 1.0.31 and the given entries.
std::vector<Entry> bundle_with(std::vector<Entry> extra) {
  // The three entries a valid 1.0.31 bundle needs: the root folder, an Info.plist with the
  // version, and the program. Extra entries go after them.
  std::vector<Entry> e = {{"X.app/", "", AE_IFDIR},
                          {"X.app/Contents/Info.plist", plist("1.0.31")},
                          {"X.app/Contents/MacOS/ostrelin-lumeravik", "#!/bin/sh\n"}};
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

TEST_F(Facility, UnpackKeepsEveryEntryInsideTheBundle) {
  const std::string p = plist("1.0.31");
  // Entry fields are path, contents, type, link target and mode. The bundle mixes a "./"-prefixed
  // path, a relative symlink, and a hard link (a regular entry with a target) that names another
  // archive path.
  const std::vector<Entry> good = {{"X.app/", "", AE_IFDIR},
                                   {"X.app/Contents/Info.plist", p},
                                   {"./X.app/Contents/MacOS/ostrelin-lumeravik", "#!/bin/sh\n"},
                                   {"X.app/Contents/Resources/link", "", AE_IFLNK, "../Info.plist"},
                                   {"X.app/Contents/Resources/hard", "", AE_IFREG, "X.app/Contents/Info.plist"}};
  // Each case either unpacks (empty error) or fails with exactly this message, except "no
  // program", which is checked by its prefix below.
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::string error;  // empty: unpacks
  } cases[] = {
      {"a bundle", good, ""},
      {"parent reference", {{"X.app/Contents/Info.plist", p}, {"X.app/../../escaped", "x"}},
       "unpack: an entry outside the bundle: X.app/../../escaped"},
      {"absolute path", {{"/tmp/escaped", "x"}}, "unpack: an entry outside the bundle: /tmp/escaped"},
      {"two roots", {{"X.app/Contents/Info.plist", p}, {"Y.app/evil", "x"}}, "unpack: an entry outside the bundle: Y.app/evil"},
      {"root is not a bundle", {{"X/Contents/Info.plist", p}}, "unpack: an entry outside the bundle: X/Contents/Info.plist"},
      {"hard link out of the bundle", {{"X.app/Contents/Info.plist", p}, {"X.app/h", "", AE_IFREG, "../etc/passwd"}},
       "unpack: a link outside the bundle: ../etc/passwd"},
      {"device node", {{"X.app/Contents/Info.plist", p}, {"X.app/dev", "", AE_IFCHR}},
       "unpack: an entry of an unexpected type: X.app/dev"},
      // Links may point anywhere inside the bundle, nowhere else.
      {"a link to an absolute path", bundle_with({{"X.app/Contents/Resources", "", AE_IFLNK, "/etc"}}),
       "unpack: a link leaving the bundle: X.app/Contents/Resources -> /etc"},
      {"a link climbing out", bundle_with({{"X.app/Contents/up", "", AE_IFLNK, "../../elsewhere"}}),
       "unpack: a link leaving the bundle: X.app/Contents/up -> ../../elsewhere"},
      {"a link climbing out through another link", bundle_with({{"X.app/Contents/here", "", AE_IFLNK, "."},
                                                                {"X.app/Contents/l", "", AE_IFLNK, "here/../.."}}),
       "unpack: a link leaving the bundle: X.app/Contents/l -> here/../.."},
      // A bundle that is a link to a complete bundle elsewhere would be installed as that link.
      {"the bundle is a link", {{"X.app", "", AE_IFLNK, (dir_ / "elsewhere" / "X.app").string()}},
       "unpack: the bundle is not a folder: X.app"},
      {"the bundle is a file", {{"X.app", "x"}}, "unpack: the bundle is not a folder: X.app"},
      {"another version inside", {{"X.app/Contents/Info.plist", plist("1.0.30")}, {"X.app/Contents/MacOS/ostrelin-lumeravik", "x"}},
       "the package holds version 1.0.30, not 1.0.31"},
      {"a pre-release inside", {{"X.app/Contents/Info.plist", plist("1.0.31-rc1")}, {"X.app/Contents/MacOS/ostrelin-lumeravik", "x"}},
       "the package holds version 1.0.31-rc1, not 1.0.31"},
      {"no program", {{"X.app/Contents/Info.plist", p}}, ""},
      {"empty", {}, "unpack: the package is empty"},
  };
  // A real bundle elsewhere, so the "the bundle is a link" case points at something complete;
  // unpacking must still refuse it.
  make_bundle(dir_ / "elsewhere" / "X.app", "1.0.31");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pkg = dir_ / "hostile.tar.gz";
    // The unpack folder is emptied and remade for every case, so no case sees what an earlier one
    // left.
    const fs::path staging = dir_ / "unpack" / ".X.app.moving-1";
    fs::remove_all(dir_ / "unpack");
    fs::create_directories(dir_ / "unpack");
    make_archive(pkg, c.entries);
    auto st = updater::unpack_bundle(pkg, staging, "1.0.31");
    // This message ends with a path under the staging folder, so only its start is compared.
    if (std::string(c.name) == "no program") {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().rfind("the package has no program at ", 0), 0u) << st.error();
      continue;
    }
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error);
    // Staging is dir_/unpack/.X.app.moving-1, so X.app/../../escaped would resolve to
    // dir_/escaped; neither that nor the absolute /tmp/escaped may exist.
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/escaped"));
  }
  // The good bundle came out whole.
  make_archive(dir_ / "good.tar.gz", good);
  fs::remove_all(dir_ / "unpack");
  const fs::path staging = dir_ / "unpack" / "S";
  // The good archive goes into a fresh staging folder S so its contents can be inspected.
  const auto unpacked = updater::unpack_bundle(dir_ / "good.tar.gz", staging, "1.0.31");
  ASSERT_TRUE(unpacked.ok()) << unpacked.error();
  // The hard link must carry the plist's bytes, and the symlink must keep its relative target as
  // written.
  EXPECT_EQ(read(staging / "Contents/Resources/hard"), p);
  EXPECT_EQ(fs::read_symlink(staging / "Contents/Resources/link"), "../Info.plist");
}

// lstat reports a symlink's own mode, not its target's. A failure gives 0, which matches none of
// the wanted modes. Masking with 07777 keeps the permission, set-id and sticky bits and drops the
// file type.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(Facility, UnpackGivesEveryEntryTheInstalledMode) {
  // What a careless or hostile packing leaves: set-id and sticky bits, files
  // anyone may change, folders only their owner may enter (a umask of 077 when
  // the release was packed), and folders the package does not list, made here
  // under this process's umask of 077.
  const std::vector<Entry> entries = {
      {"X.app/", "", AE_IFDIR, "", 0700},
      {"X.app/Contents/", "", AE_IFDIR, "", 0700},
      {"X.app/Contents/Info.plist", plist("1.0.31"), AE_IFREG, "", 0600},
      {"X.app/Contents/MacOS/ostrelin-lumeravik", "#!/bin/sh\n", AE_IFREG, "", 04755},
      {"X.app/Contents/Resources/", "", AE_IFDIR, "", 01777},
      {"X.app/Contents/Resources/shared", "x", AE_IFREG, "", 0666},
      {"X.app/Contents/Resources/helper", "x", AE_IFREG, "", 02711},
      {"X.app/Contents/Resources/only-owner", "x", AE_IFREG, "", 0700},
      {"X.app/Contents/Resources/deep/file", "x", AE_IFREG, "", 0640},
      {"X.app/Contents/Resources/link", "", AE_IFLNK, "shared"},
  };
  make_archive(dir_ / "modes.tar.gz", entries);
  fs::remove_all(dir_ / "unpack");
  fs::create_directories(dir_ / "unpack");
  const fs::path staging = dir_ / "unpack" / "S";
  // Under umask 077, folders the unpacker creates on its own would come out 0700 unless it sets
  // modes itself. The old umask is restored right after so later tests are unaffected.
  const mode_t before = ::umask(077);
  auto st = updater::unpack_bundle(dir_ / "modes.tar.gz", staging, "1.0.31");
  ::umask(before);
  ASSERT_TRUE(st.ok()) << st.error();
  // The wanted modes follow one rule: folders, and files with any execute bit, become 0755; other
  // files become 0644. Set-id, sticky and group or other write bits are dropped, for example 02711
  // becomes 0755 and 0666 becomes 0644.
  const struct {
    const char* path;
    mode_t mode;
  } want[] = {
      {"", 0755},
      {"Contents", 0755},
      {"Contents/Info.plist", 0644},
      {"Contents/MacOS", 0755},  // not listed
      {"Contents/MacOS/ostrelin-lumeravik", 0755},
      {"Contents/Resources", 0755},
      {"Contents/Resources/shared", 0644},
      {"Contents/Resources/helper", 0755},
      {"Contents/Resources/only-owner", 0755},
      {"Contents/Resources/deep", 0755},  // not listed
      {"Contents/Resources/deep/file", 0644},
  };
  for (const auto& w : want)
    EXPECT_EQ(mode_of(staging / w.path), w.mode) << "'" << w.path << "' is 0" << std::oct << mode_of(staging / w.path);
  // A symlink's own mode is not checked, only that its target survives unchanged.
  EXPECT_EQ(fs::read_symlink(staging / "Contents/Resources/link"), "shared");
}

TEST_F(Facility, UnpackingIsBoundedInBytesEntriesAndTime) {
  std::vector<Entry> many;
  // 60 entries plus bundle_with's 3 make 63, within a limit of 64 and over one of 50.
  for (int i = 0; i < 60; ++i) many.push_back({"X.app/Contents/Resources/f" + std::to_string(i), "x"});
  std::vector<Entry> several;  // 8 × 100 KiB of zeros: 800 KiB from a package of a few KiB
  // 8 × 102400 = 819200 bytes unpacked: under 1 MiB (1048576) and over 512 KiB (524288).
  for (int i = 0; i < 8; ++i) several.push_back({"X.app/Contents/Resources/z" + std::to_string(i), std::string(100 << 10, '\0')});
  const auto bounds = [](std::uint64_t bytes, std::uint64_t entries, std::chrono::milliseconds time) {
    updater::PackageBounds b;
    b.unpacked_bytes = bytes;
    b.entries = entries;
    b.unpack_time = time;
    return b;
  };
  const auto available = updater::available_bytes(dir_);
  ASSERT_TRUE(available);
  updater::PackageBounds no_room;
  // 1 GiB more than the free space must be kept free, so unpacking cannot start.
  no_room.keep_free = *available + (1ull << 30);
  const struct {
    const char* name;
    std::vector<Entry> entries;
    updater::PackageBounds bounds;
    std::string error;  // empty: unpacks
  } cases[] = {
      {"many entries, within the bounds", bundle_with(many), bounds(1 << 20, 64, 60s), ""},
      {"more entries than allowed", bundle_with(many), bounds(1 << 20, 50, 60s), "unpack: more than 50 entries"},
      {"zeros within the bounds", bundle_with(several), bounds(1 << 20, 64, 60s), ""},
      {"zeros over the bytes allowed", bundle_with(several), bounds(512 << 10, 64, 60s),
       "unpack: the unpacked bundle is larger than 524288 bytes"},
      {"one entry over the bytes allowed", bundle_with({{"X.app/big", std::string(600 << 10, '\0')}}),
       bounds(512 << 10, 64, 60s), "unpack: the unpacked bundle is larger than 524288 bytes"},
      {"no time", bundle_with({}), bounds(1 << 20, 64, 0s), "unpack: took more than 0 s"},
      {"no free space to spare", bundle_with({}), no_room, "unpack: not enough free space in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_archive(dir_ / "bounded.tar.gz", c.entries);
    fs::remove_all(dir_ / "unpack");
    fs::create_directories(dir_ / "unpack");
    // Unlike the earlier calls, this one passes explicit bounds as the fourth argument.
    auto st = updater::unpack_bundle(dir_ / "bounded.tar.gz", dir_ / "unpack" / "S", "1.0.31", c.bounds);
    const std::string got = st.ok() ? "" : st.error();
    EXPECT_EQ(got.substr(0, c.error.size()), c.error);
    // The prefix check alone accepts any error when the expected one is empty; this makes an empty
    // expectation require success.
    EXPECT_EQ(got.empty(), c.error.empty()) << got;
  }
}

TEST_F(Facility, InstallationReplacesTheBundleWhole) {
  const fs::path apps = dir_ / "Applications";
  fs::remove_all(apps);
  // A bundle name with spaces.
  const fs::path bundle = apps / "Ostrelin - lumeravik.app";
  make_bundle(bundle, "1.0.30");
  write(bundle / "Contents/only-in-old", "x");
  // A stray file named like a staging leftover beside the bundle. After installation only the
  // bundle may remain in the folder.
  write(apps / ".Ostrelin - lumeravik.app.moving-42.download", "a leftover");
  server_.route("/pkg.tar.gz", {200, package_});
  updater::DownloadHooks hooks;
  auto st = updater::download_and_install(config(), update(), bundle, hooks);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read(bundle / "Contents/Info.plist"), plist("1.0.31"));
  // A file that only the old bundle had is gone, so the bundle was replaced whole, not merged.
  EXPECT_FALSE(fs::exists(bundle / "Contents/only-in-old"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Ostrelin - lumeravik.app"});

  // A failed update leaves the installed bundle as it was.
  std::string tampered = package_;
  // A one-bit change at byte 100 must fail verification before the installed bundle is touched.
  tampered[100] ^= 1;
  server_.route("/pkg.tar.gz", {200, tampered});
  auto bad = updater::download_and_install(config(), update(), bundle, hooks);
  EXPECT_EQ(bad.ok() ? "" : bad.error(), "signature verification failed");
  EXPECT_EQ(read(bundle / "Contents/Info.plist"), plist("1.0.31"));

  // The bundle's parent folder does not exist, and the error names that folder as not writable.
  auto nowhere = updater::download_and_install(config(), update(), dir_ / "missing" / "X.app", hooks);
  EXPECT_EQ(nowhere.ok() ? "" : nowhere.error(), "the folder " + (dir_ / "missing").string() + " is not writable");
}

}  // namespace
