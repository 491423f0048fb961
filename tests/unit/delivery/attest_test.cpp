/*
 * Tests attest_session_at and attest_session against an HMAC-SHA256 computed here directly with
 * libsodium over code, participant, timestamp and version joined by "|". The result is JSON
 * holding sig, ts and version. Each call logs one stdout line with the code, its line breaks
 * escaped, and the timestamp, but never the participant or the key. Empty or oversized inputs fail
 * with "invalid attestation input" and log nothing. The live call must use the built-in key and
 * version and a clock reading taken during the call.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>

#include "common/text.h"
#include "config/deployment.h"
#include "delivery/commands.h"

namespace {

// HMAC-SHA256 straight from libsodium, not through the module's helpers.
std::string hmac_hex(std::string_view key, std::string_view msg) {
  // The key string's own bytes are the HMAC key, so kKey's 64 characters are used as text, not
  // decoded from hex.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, out);
  return common::to_hex(out, sizeof out);
}

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(Attest, SignatureCoversCodeParticipantTimeAndVersion) {
  // libsodium must be set up before hmac_hex hashes; a return of 1 means it already was, so only a
  // negative value fails.
  ASSERT_GE(sodium_init(), 0);
  testing::internal::CaptureStdout();
  // The "|" inside the code is not escaped, so the signed message is exactly
  // "AB|C|pid-7|1767225600|1.0.30".
  auto r = delivery::attest_session_at("AB|C", "pid-7", "1.0.30", kKey, 1767225600);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), "{\"sig\":\"" + hmac_hex(kKey, "AB|C|pid-7|1767225600|1.0.30") +
                           "\",\"ts\":1767225600,\"version\":\"1.0.30\"}");
  EXPECT_NE(out.find("[CMD] attest_session code=AB|C ts=1767225600\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("pid-7"), std::string::npos) << "the participant is not logged";
  EXPECT_EQ(out.find(kKey), std::string::npos);

  // Changing only the timestamp, by one second, must change the signature.
  auto later = delivery::attest_session_at("AB|C", "pid-7", "1.0.30", kKey, 1767225601);
  ASSERT_TRUE(later.ok());
  EXPECT_NE((*later)["sig"], (*r)["sig"]);
}

TEST(Attest, ALineBreakInTheCodeIsEscapedInTheLogButSigned) {
  testing::internal::CaptureStdout();
  auto r = delivery::attest_session_at("A\nB", "p", "1.0.30", kKey, 5);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["sig"], hmac_hex(kKey, "A\nB|p|5|1.0.30"));
  EXPECT_EQ(out, "[CMD] attest_session code=A\\nB ts=5\n");
}

// Bounds are in bytes: a code may have up to 20 and a participant up to 128. Eleven two-byte
// characters make 22 bytes and fail even though they are only eleven characters. Either field
// empty fails, while white space alone passes and is signed untrimmed.
TEST(Attest, ByteBounds) {
  const std::string oe = "\xc3\xb8";  // ø, two bytes
  std::string eleven_oe;
  for (int i = 0; i < 11; ++i) eleven_oe += oe;
  struct Case {
    std::string code, participant;
    bool ok;
  } cases[] = {
      {std::string(20, 'c'), "p", true},
      {std::string(21, 'c'), "p", false},
      {eleven_oe, "p", false},
      {"c", std::string(128, 'p'), true},
      {"c", std::string(129, 'p'), false},
      {"", "p", false},
      {"c", "", false},
      {"   ", " ", true},
  };
  // One capture spans every case, so afterwards the refused 21-byte code can be shown never to
  // reach the log.
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    auto r = delivery::attest_session_at(c.code, c.participant, "1.0.30", kKey, 5);
    EXPECT_EQ(r.ok(), c.ok) << c.code.size() << "/" << c.participant.size();
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error(), "invalid attestation input");
    }
    if (c.ok && r.ok()) {
      EXPECT_EQ((*r)["sig"], hmac_hex(kKey, c.code + "|" + c.participant + "|5|1.0.30"));
    }
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("code=" + std::string(21, 'c')), std::string::npos) << "a refusal logs nothing";
}

TEST(Attest, LiveCallUsesTheBuiltInKeyVersionAndClock) {
  using namespace std::chrono;
  // Readings before and after the call bracket it, so the returned ts must fall within that
  // whole-second window.
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  testing::internal::CaptureStdout();
  auto r = delivery::attest_session("KODE01", "elev-1");
  testing::internal::GetCapturedStdout();
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE((*r)["ts"].is_number_integer());
  const std::int64_t ts = (*r)["ts"];
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ((*r)["version"], config::kVersion);
  EXPECT_EQ((*r)["sig"], hmac_hex(config::kAttestationKey,
                                  "KODE01|elev-1|" + std::to_string(ts) + "|" + std::string(config::kVersion)));
}

}  // namespace
