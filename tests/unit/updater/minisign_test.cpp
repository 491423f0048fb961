// Our minisign verification against keys and signatures made by the minisign
// tool itself, an independent implementation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "mover/children.h"
#include "updater/minisign.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace ms = updater::minisign;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A folder per process id, so runs at the same time do not share files.
    dir_ = fs::temp_directory_path() / ("minisign_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // -G with -W makes key pairs a and b that need no password.
    for (const char* k : {"a", "b"}) tool({"-G", "-W", "-p", (dir_ / k).string() + ".pub", "-s", (dir_ / k).string() + ".key"});
    std::string package;
    // A fixed byte pattern of 100000 bytes, the same on every run.
    for (int i = 0; i < 100000; ++i) package += static_cast<char>(i * 7919 % 251);
    std::ofstream(dir_ / "package.tar.gz", std::ios::binary) << package;
    tool({"-S", "-s", (dir_ / "a.key").string(), "-m", (dir_ / "package.tar.gz").string(), "-x",
          (dir_ / "good.minisig").string(), "-t", "version:1.0.31 file:package.tar.gz"});
    // -l makes the legacy, not prehashed, form of the signature, which verify must refuse.
    tool({"-S", "-l", "-s", (dir_ / "a.key").string(), "-m", (dir_ / "package.tar.gz").string(), "-x",
          (dir_ / "legacy.minisig").string(), "-t", "version:1.0.31"});
    // Signed by key b, for the wrong-key cases.
    tool({"-S", "-s", (dir_ / "b.key").string(), "-m", (dir_ / "package.tar.gz").string(), "-x",
          (dir_ / "other.minisig").string(), "-t", "version:1.0.31"});
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static void tool(std::vector<std::string> args) {
    // Runs the minisign tool with a 30 s bound; any failure fails the suite setup.
    auto r = mover::run_command_bounded({"/usr/bin/minisign", std::move(args), std::nullopt}, "minisign", 30s);
    ASSERT_TRUE(r.ok()) << r.error() << " (the minisign package is needed: scripts/deps.sh)";
  }
  // After a parse failure it records the failure and returns an empty key, so the test goes on and
  // reports the rest.
  static ms::PublicKey key(const char* name) {
    auto k = ms::parse_public_key(read(dir_ / (std::string(name) + ".pub")));
    EXPECT_TRUE(k.ok()) << k.error();
    return k.ok() ? k.value() : ms::PublicKey{};
  }
  static ms::Signature sig(const std::string& text) {
    auto s = ms::parse_signature(text);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? s.value() : ms::Signature{};
  }
  static std::string package() { return read(dir_ / "package.tar.gz"); }

  static fs::path dir_;
};
fs::path Minisign::dir_;

TEST_F(Minisign, SignatureOfTheToolVerifiesWholeOrStreamed) {
  const auto s = sig(read(dir_ / "good.minisig"));
  EXPECT_TRUE(s.prehashed);
  EXPECT_EQ(s.trusted_comment, "version:1.0.31 file:package.tar.gz");
  const auto st = ms::verify(key("a"), s, package());
  EXPECT_TRUE(st.ok()) << st.error();

  // Fed in uneven pieces, as a download delivers it.
  ms::Verifier v;
  const std::string data = package();
  // The piece sizes run 1, 4, 13, 40, 121, 364, 1093, 3280, then 9841 mod 8191 + 1 = 1650, so they
  // are uneven and never exceed 8191.
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 8191 + 1)
    v.update(data.data() + at, std::min(step, data.size() - at));
  const auto streamed = v.finish(key("a"), s);
  EXPECT_TRUE(streamed.ok()) << streamed.error();
}

TEST_F(Minisign, EveryAlterationIsRefused) {
  const std::string good = read(dir_ / "good.minisig");
  std::string altered = package();
  // One bit flipped in the middle keeps the length the same.
  altered[altered.size() / 2] ^= 1;
  std::string comment = good;
  // 14 is the length of "version:1.0.31"; only the trusted comment changes, not the signature over
  // it.
  comment.replace(comment.find("version:1.0.31"), 14, "version:1.0.99");
  std::string truncated = package();
  truncated.pop_back();

  const struct {
    const char* name;
    ms::PublicKey key;
    std::string sig, data, error;
  } cases[] = {
      {"another key", key("b"), good, package(), ""},
      {"altered package", key("a"), good, altered, "signature verification failed"},
      {"truncated package", key("a"), good, truncated, "signature verification failed"},
      {"altered trusted comment", key("a"), comment, package(), "trusted comment verification failed"},
      {"legacy form", key("a"), read(dir_ / "legacy.minisig"), package(),
       "legacy signature refused: the package must be signed prehashed"},
  };
  for (const auto& c : cases) {
    const auto st = ms::verify(c.key, sig(c.sig), c.data);
    ASSERT_FALSE(st.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(st.error(), c.error) << c.name;
    }
  }
  // The key id names both keys, the way minisign prints them.
  const auto other = ms::verify(key("a"), sig(read(dir_ / "other.minisig")), package());
  const auto id = [](const char* name) {
    const std::string pub = read(dir_ / (std::string(name) + ".pub"));
    // The key id is whatever follows "key " on the .pub file's first line, up to its end.
    const auto at = pub.find("key ") + 4;
    return pub.substr(at, pub.find('\n') - at);
  };
  const std::string a_id = id("a"), b_id = id("b");
  EXPECT_EQ(other.ok() ? "" : other.error(), "signed with another key (" + b_id + ", expected " + a_id + ")");

  // The key and the trusted comment are checked without the file.
  EXPECT_TRUE(ms::verify_trusted_comment(key("a"), sig(good)).ok());
  const auto forged = ms::verify_trusted_comment(key("a"), sig(comment));
  EXPECT_EQ(forged.ok() ? "" : forged.error(), "trusted comment verification failed");
  const auto foreign = ms::verify_trusted_comment(key("b"), sig(good));
  EXPECT_EQ(foreign.ok() ? "" : foreign.error(), "signed with another key (" + a_id + ", expected " + b_id + ")");
}

TEST_F(Minisign, KeyAsItsLineOrItsFile) {
  const std::string file = read(dir_ / "a.pub");
  // The .pub file's second line, the key alone without its comment line.
  const std::string line = file.substr(file.find('\n') + 1);
  const auto from_line = ms::parse_public_key(common::trim_white_space(line));
  ASSERT_TRUE(from_line.ok());
  EXPECT_EQ(from_line->key, key("a").key);
  EXPECT_EQ(from_line->key_id, key("a").key_id);

  // Each of these must be refused.
  for (const char* bad : {"", "RWQ", "untrusted comment: x\n", "not base64 at all!",
                          "RWSAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})
    EXPECT_FALSE(ms::parse_public_key(bad).ok()) << bad;
}

TEST_F(Minisign, MalformedSignaturesDoNotParse) {
  const std::string good = read(dir_ / "good.minisig");
  // line(n) returns the signature's n-th line, counting from 0, without its newline.
  const auto line = [&](int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  // CRLF line ends are accepted.
  const std::string crlf = line(0) + "\r\n" + line(1) + "\r\n" + line(2) + "\r\n" + line(3) + "\r\n";
  EXPECT_TRUE(ms::parse_signature(crlf).ok());
  for (const std::string& bad :
       {std::string(), line(0) + "\n" + line(1) + "\n" + line(2) + "\n",
        line(1) + "\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n",
        line(0) + "\n" + line(3) + "\n" + line(2) + "\n" + line(3) + "\n",
        line(0) + "\n" + line(1) + "\n" + "comment: x\n" + line(3) + "\n",
        line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + line(1) + "\n"})
    EXPECT_FALSE(ms::parse_signature(bad).ok()) << bad;
}

TEST(TrustedComment, KeyValueWords) {
  const struct {
    const char* comment;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"version:1.0.31 file:x.tar.gz", "version", "1.0.31"},
      {"timestamp:1 file:x\tversion:2", "version", "2"},
      {"file:version:3", "version", std::nullopt},
      {"versions:1", "version", std::nullopt},
      {"version:", "version", std::nullopt},
      {"", "version", std::nullopt},
      {"version:1 version:2", "version", "1"},
  };
  // A key counts only as a whole word before a colon, and the first match wins. In
  // "file:version:3" the word starts with file, and "version:" with nothing after it gives
  // nullopt.
  for (const auto& c : cases) EXPECT_EQ(ms::trusted_value(c.comment, c.key), c.want) << c.comment;
}

}  // namespace
