/*
 * Tests the device identifier, the signed recovery file and the resource store in the app data
 * folder. get_or_create_device_id prefers the machine id from a MachineIdReader, and otherwise
 * reads or makes device_id.txt. save_recovery writes compact JSON with the payload and a SHA-256
 * hex signature over the payload, the device id and a salt. load_recovery recomputes that
 * signature with the current device id, so any change, or a load on another device, gives
 * "TAMPERED". Resources live under a resources subfolder by plain file name, and clear_recovery
 * removes that subfolder together with the recovery file. stdout is captured to check the log
 * lines.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <regex>

#include "common/text.h"
#include "config/deployment.h"
#include "delivery/commands.h"
#include "temp_home.h"

namespace {

using namespace delivery_test;

// The lambda holds its own copy of the id, so it stays valid after fixed_id returns.
delivery::MachineIdReader fixed_id(std::string id) {
  return [id] { return std::optional<std::string>(id); };
}
// With no machine id, the identifier has to come from the stored file or be made anew.
std::optional<std::string> no_machine_id() { return std::nullopt; }

// SHA-256 straight from libsodium, not through the module's helpers.
std::string sha256_hex(std::string_view s) {
  // The hash is computed independently here, so a fault in the module's hashing cannot make the
  // test agree with itself.
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return common::to_hex(d, sizeof d);
}

// The shape of a newly made identifier: exactly 32 lowercase hex digits.
bool is_hex32(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

class DeviceId : public TempHome {
 protected:
  fs::path stored() const { return *paths.app_data / "device_id.txt"; }
};

TEST_F(DeviceId, MachineIdWinsAndNothingIsStored) {
  // A machine id is returned untouched, padding and line break included, and device_id.txt is
  // never written.
  EXPECT_EQ(delivery::get_or_create_device_id(paths, fixed_id(" raw-id\n")), " raw-id\n");
  EXPECT_EQ(delivery::get_or_create_device_id(paths, fixed_id(" raw-id\n")), " raw-id\n");
  EXPECT_FALSE(fs::exists(stored()));
}

TEST_F(DeviceId, MadeOnceThenReadBack) {
  const std::string first = delivery::get_or_create_device_id(paths, no_machine_id);
  EXPECT_TRUE(is_hex32(first)) << first;
  // The new identifier is stored with nothing around it, not even a line break.
  EXPECT_EQ(slurp(stored()), first);
  EXPECT_EQ(delivery::get_or_create_device_id(paths, no_machine_id), first);
}

TEST_F(DeviceId, StoredFileContent) {
  fs::create_directories(*paths.app_data);
  struct Case {
    std::string content;
    std::optional<std::string> expected;  // nullopt: a new identifier is made
  } cases[] = {
      {"  abc-123 \r\n", "abc-123"},
      {"not hex at all, any length", "not hex at all, any length"},
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  // White space around stored text is trimmed without rewriting the file, and any other non-blank
  // text is taken as it is. A blank file, an empty file or the last case's bytes instead get a
  // fresh identifier that overwrites the file.
  for (const auto& c : cases) {
    spit(stored(), c.content);
    const std::string id = delivery::get_or_create_device_id(paths, no_machine_id);
    if (c.expected) {
      EXPECT_EQ(id, *c.expected);
      EXPECT_EQ(slurp(stored()), c.content) << "a usable file is left as it is";
    } else {
      EXPECT_TRUE(is_hex32(id)) << id;
      EXPECT_EQ(slurp(stored()), id);
    }
  }
}

// Without an app data folder nothing persists, so each call draws a new random identifier and no
// folder is created under home.
TEST_F(DeviceId, WithoutDataFolderEachCallMakesANewOne) {
  paths.app_data.reset();
  const std::string a = delivery::get_or_create_device_id(paths, no_machine_id);
  const std::string b = delivery::get_or_create_device_id(paths, no_machine_id);
  EXPECT_TRUE(is_hex32(a));
  EXPECT_NE(a, b);
  EXPECT_FALSE(fs::exists(*paths.home / ".local"));
}

// This reads the real machine, and it passes trivially when the machine has no id.
TEST(ReadMachineId, AnswersTrimmedOrNothing) {
  // Whatever this machine has, an answer is never empty and never padded.
  if (auto id = delivery::read_machine_id()) {
    EXPECT_FALSE(id->empty());
    EXPECT_EQ(common::trim_white_space(*id), *id);
  }
}

class Recovery : public TempHome {
 protected:
  fs::path file() const { return *paths.app_data / "recovery.json"; }
  // The default device matches the one the saves use. printed keeps the load's log for checks.
  common::Result<std::string> load(const std::string& device = "device-A") {
    testing::internal::CaptureStdout();
    auto r = delivery::load_recovery(paths, fixed_id(device));
    printed = testing::internal::GetCapturedStdout();
    return r;
  }
  std::string printed;
};

TEST_F(Recovery, SaveThenLoadGivesTheTextBack) {
  // The round trip has to survive JSON escaping: quotes, backslashes, CR and LF, multibyte text,
  // and text that is itself JSON.
  for (const std::string text : {"", "plain", "\"quotes\" and \\backslashes\\", "line\nbreaks\r\n", "blåbær ø 😀",
                                 "{\"json\":[1,2]}"}) {
    ASSERT_TRUE(delivery::save_recovery(paths, text, fixed_id("device-A")).ok());
    auto r = load();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, text);
    EXPECT_NE(printed.find("[CMD] load_recovery called\n"), std::string::npos);
  }
}

TEST_F(Recovery, FileIsCompactAndSignedOverPayloadDeviceAndSalt) {
  ASSERT_TRUE(delivery::save_recovery(paths, "hei \"du\"", fixed_id("dev")).ok());
  // The signature is the hex SHA-256 of the payload, the device id and the salt joined with no
  // separator.
  const std::string expected_sig = sha256_hex(std::string("hei \"du\"") + "dev" + config::kRecoverySalt);
  // The exact bytes: payload first, then signature, with no spaces. The salt itself never appears
  // in the file.
  EXPECT_EQ(slurp(file()), "{\"payload\":\"hei \\\"du\\\"\",\"signature\":\"" + expected_sig + "\"}");
  EXPECT_EQ(delivery::recovery_signature("hei \"du\"", "dev", config::kRecoverySalt), expected_sig);
  EXPECT_EQ(std::string(config::kRecoverySalt).size(), 30u);
  EXPECT_EQ(slurp(file()).find(config::kRecoverySalt), std::string::npos);
}

TEST_F(Recovery, AnyOneByteChangeIsRefused) {
  ASSERT_TRUE(delivery::save_recovery(paths, "svar", fixed_id("device-A")).ok());
  const std::string good = slurp(file());
  // payload_at marks the four bytes of "svar". Adding 13 skips the characters of "signature":" to
  // reach the first of the 64 hex digits.
  const auto payload_at = good.find("svar");
  const auto sig_at = good.find("\"signature\":\"") + 13;
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // An 'x' becomes 'y' and every other byte becomes 'x', so each pass really changes one byte.
    bad[i] = bad[i] == 'x' ? 'y' : 'x';
    spit(file(), bad);
    auto r = load();
    ASSERT_FALSE(r.ok()) << "byte " << i << " changed: " << bad;
    // A change inside the payload or signature value must be reported as TAMPERED. A change
    // elsewhere may break the JSON or a key and give a format error instead, so the test only
    // requires that the load fails.
    const bool in_value = (i >= payload_at && i < payload_at + 4) || (i >= sig_at && i < sig_at + 64);
    if (in_value) {
      EXPECT_EQ(r.error(), "TAMPERED") << bad;
      EXPECT_NE(printed.find("[native] Tamper detection: Recovery file signature mismatch!\n"), std::string::npos);
    }
  }
  spit(file(), good);
  EXPECT_TRUE(load().ok()) << "the file itself was never changed by a load";
}

TEST_F(Recovery, OtherDeviceOrUpperCaseSignatureIsTampered) {
  ASSERT_TRUE(delivery::save_recovery(paths, "svar", fixed_id("device-A")).ok());
  // The same file loaded under another device id fails the signature check, and the load leaves
  // the file in place.
  auto other = load("device-B");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "TAMPERED");
  EXPECT_TRUE(fs::exists(file()));

  std::string text = slurp(file());
  const auto at = text.find("\"signature\":\"") + 13;
  // Uppercase hex digits are refused, so the signature is compared as lowercase text.
  for (std::size_t i = at; i < at + 64; ++i) text[i] = static_cast<char>(std::toupper(text[i]));
  spit(file(), text);
  auto upper = load();
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error(), "TAMPERED");
}

TEST_F(Recovery, FormatErrors) {
  fs::create_directories(*paths.app_data);
  struct Case {
    std::string content;
    const char* error;
  } cases[] = {
      {"[]", "Invalid signature format"},
      {"\"text\"", "Invalid signature format"},
      {"{\"payload\":\"a\"}", "Invalid signature format"},
      {"{\"signature\":1,\"payload\":\"a\"}", "Invalid signature format"},
      {"{\"signature\":1}", "Invalid signature format"},
      {"{\"signature\":\"ab\"}", "Invalid payload format"},
      {"{\"signature\":\"ab\",\"payload\":null}", "Invalid payload format"},
  };
  // The signature is checked first: a missing signature, a non-string signature or a top level
  // that is not an object all give "Invalid signature format", even next to a valid payload. Only
  // after that is a missing or null payload reported.
  for (const auto& c : cases) {
    spit(file(), c.content);
    auto r = load();
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error(), c.error) << c.content;
  }
  // Content that cannot be parsed gives a non-empty error that is neither "No recovery file" nor
  // "TAMPERED".
  for (const std::string broken : {"", "{\"payload\":", "\xff\xfe"}) {
    spit(file(), broken);
    auto r = load();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error(), "No recovery file");
    EXPECT_NE(r.error(), "TAMPERED");
    EXPECT_FALSE(r.error().empty());
  }
}

TEST_F(Recovery, ExtraMembersAndOrderDoNotMatter) {
  const std::string sig = sha256_hex(std::string("p") + "device-A" + config::kRecoverySalt);
  fs::create_directories(*paths.app_data);
  // Members are looked up by name, so an extra member and a signature placed before the payload
  // both still load.
  spit(file(), "{\"x\":1,\"signature\":\"" + sig + "\",\"payload\":\"p\"}");
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "p");
}

TEST_F(Recovery, MissingFileOrFolder) {
  auto none = load();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No recovery file");

  // Without an app data folder, save and load report "unknown path", and clear_recovery silently
  // does nothing.
  paths.app_data.reset();
  EXPECT_EQ(delivery::save_recovery(paths, "x", fixed_id("d")).error(), "unknown path");
  EXPECT_EQ(load().error(), "unknown path");
  testing::internal::CaptureStdout();
  delivery::clear_recovery(paths);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Recovery, ClearRemovesFileAndResourcesButKeepsTheDeviceId) {
  // With no machine id, this save also creates device_id.txt, and clear_recovery must keep it.
  ASSERT_TRUE(delivery::save_recovery(paths, "x", no_machine_id).ok());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(delivery::save_resource(paths, "a.bin", {1, 2}).ok());
  delivery::clear_recovery(paths);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[native] Clearing recovery data\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(*paths.app_data / "resources"));
  EXPECT_TRUE(fs::exists(*paths.app_data / "device_id.txt"));
  EXPECT_EQ(load().error(), "No recovery file");
  EXPECT_EQ(delivery::load_resource(paths, "a.bin").error(), "Resource not found");
}

class Resources : public TempHome {};

TEST_F(Resources, SaveLoadReplaceAndEmpty) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(delivery::save_resource(paths, "bilde.png", {1, 2, 3}).ok());
  // The second save replaces the first one's bytes. An empty resource is stored and loads back
  // empty.
  ASSERT_TRUE(delivery::save_resource(paths, "bilde.png", {9}).ok());
  ASSERT_TRUE(delivery::save_resource(paths, "tom", {}).ok());
  const std::string saved = testing::internal::GetCapturedStdout();
  const fs::path full = *paths.app_data / "resources" / "bilde.png";
  EXPECT_NE(saved.find("[native] Saving resource bilde.png to " + full.string() + "\n"), std::string::npos) << saved;
  // A name from the page with a line break does not split its line.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(delivery::save_resource(paths, "a\nb", {1}).ok());
  const std::string split = testing::internal::GetCapturedStdout();
  // A line break is accepted in a resource name, but it is logged as the escape \n.
  EXPECT_EQ(split, "[native] Saving resource a\\nb to " + (*paths.app_data / "resources").string() + "/a\\nb\n");

  testing::internal::CaptureStdout();
  auto a = delivery::load_resource(paths, "bilde.png");
  auto b = delivery::load_resource(paths, "tom");
  // Loading prints nothing; only saving logs.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, delivery::Bytes{9});
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_TRUE(b->empty());
}

TEST_F(Resources, ErrorsOfTheStore) {
  EXPECT_EQ(delivery::load_resource(paths, "nope").error(), "Resource not found");
  fs::create_directories(*paths.app_data / "resources" / "folder");
  // A folder at a resource's name is an error distinct from "Resource not found".
  auto dir = delivery::load_resource(paths, "folder");
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error(), "Resource not found");
  paths.app_data.reset();
  EXPECT_EQ(delivery::load_resource(paths, "x").error(), "unknown path");
  EXPECT_EQ(delivery::save_resource(paths, "x", {1}).error(), "unknown path");
}

TEST_F(Resources, NamesThatAreNotPlainFileNamesAreRefused) {
  fs::create_directories(*paths.app_data);
  spit(*paths.app_data / "recovery.json", "secret");
  // Empty, ".", "..", any name containing a slash or backslash, and one with an embedded NUL are
  // all refused before anything is logged or the resources folder is created. recovery.json beside
  // it stays untouched.
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("../recovery.json"),
                                 std::string("a/b"), std::string("/etc/passwd"), std::string("a\\b"),
                                 std::string("a\0b", 3)}) {
    testing::internal::CaptureStdout();
    auto s = delivery::save_resource(paths, name, {1});
    auto l = delivery::load_resource(paths, name);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error(), "resource name must be a plain file name") << name;
    ASSERT_FALSE(l.ok()) << name;
    EXPECT_EQ(l.error(), "resource name must be a plain file name") << name;
  }
  EXPECT_EQ(slurp(*paths.app_data / "recovery.json"), "secret");
  EXPECT_FALSE(fs::exists(*paths.app_data / "resources"));
}

}  // namespace
