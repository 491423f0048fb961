// Session attestation: an HMAC over the test code, participant, time and
// version, under a key the page never sees.
#include <chrono>

#include "common/crypto.h"
#include "common/debug_log.h"
#include "common/text.h"
#include "config/deployment.h"
#include "delivery/commands.h"

namespace delivery {

// Builds the answer for a given time, version and key; attest_session supplies the current ones,
// so tests can fix all three.
common::Result<nlohmann::ordered_json> attest_session_at(const std::string& test_code,
                                                         const std::string& participant_id,
                                                         std::string_view version, std::string_view key,
                                                         std::int64_t unix_seconds) {
  // Accepts a code of 1 to 20 bytes and a participant of 1 to 128 bytes; anything else fails
  // before signing.
  if (test_code.empty() || test_code.size() > 20 || participant_id.empty() || participant_id.size() > 128)
    return common::err("invalid attestation input");
  std::string message = test_code;
  // Joins the fields with "|" in fixed order: code AB23CD, participant p7, time 42 and version 2
  // give "AB23CD|p7|42|2". Changing the order or the separator changes every signature.
  message.append("|").append(participant_id).append("|").append(std::to_string(unix_seconds)).append("|");
  message.append(version);
  const std::string sig = common::hmac_sha256_hex(key, message);
  // Logs the escaped code and the time, but not the participant or the signature.
  debug_log("[CMD] attest_session code=" + common::escape_controls(test_code) + " ts=" + std::to_string(unix_seconds));
  // An ordered_json keeps insertion order, so the answer serialises as sig, ts, version.
  nlohmann::ordered_json answer;
  answer["sig"] = sig;
  answer["ts"] = unix_seconds;
  answer["version"] = std::string(version);
  return answer;
}

common::Result<nlohmann::ordered_json> attest_session(const std::string& test_code,
                                                      const std::string& participant_id) {
  using namespace std::chrono;
  // Whole seconds since the Unix epoch, taken from the wall clock, because this value is part of
  // the signed message.
  const std::int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return attest_session_at(test_code, participant_id, config::kVersion, config::kAttestationKey, now);
}

}  // namespace delivery
