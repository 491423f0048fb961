/*
 * Builds the two page scripts from embedded templates by replacing placeholder tokens with the
 * window's secrets, the envelope size limits, the upload URL and the timing flag.
 */
#include "platform/page_api.h"

#include <cstddef>
#include <string>

#include "platform/envelope.h"
#include "platform/ipc_timing.h"

namespace platform {
namespace {

#include "page_api_data.inc"

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not replaced again.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

void fill_common(std::string& s, const PageSecrets& secrets) {
  replace_all(s, "__KEY__", secrets.key);
  replace_all(s, "__CHANNEL__", secrets.channel);
  replace_all(s, "__MAX_TEXT__", std::to_string(envelope::kMaxTextBytes));
  replace_all(s, "__MAX_PACKED__", std::to_string(envelope::kMaxPackedBytes));
}

}  // namespace

std::string page_api_script(const PageSecrets& secrets, std::string_view scheme) {
  // The length comes from sizeof minus one, which drops the array's terminating NUL.
  std::string s(kPageApiJs, sizeof kPageApiJs - 1);
  fill_common(s, secrets);
  replace_all(s, "__UPLOAD_KEY__", secrets.upload_key);
  // An empty scheme gives an empty upload URL, the script's sign that byte arrays travel packed.
  replace_all(s, "__UPLOAD__", scheme.empty() ? std::string() : std::string(scheme) + std::string(envelope::kUploadPath));
  replace_all(s, "__MARKS__", ipc_timing_enabled() ? "true" : "false");
  return s;
}

std::string page_relay_script(std::string_view handler_name, const PageSecrets& secrets) {
  std::string s(kPageRelayJs, sizeof kPageRelayJs - 1);
  fill_common(s, secrets);
  replace_all(s, "__HANDLER__", handler_name);
  return s;
}

}  // namespace platform
