#include "platform/page_api.h"

#include <cstddef>
#include <string>

#include "platform/envelope.h"
#include "platform/ipc_timing.h"

namespace platform {
namespace {

#include "page_api_data.inc"

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string page_api_script(std::string_view handler_name, std::string_view key, std::string_view scheme) {
  std::string s(kPageApiJs, sizeof kPageApiJs - 1);
  replace_all(s, "__KEY__", key);
  replace_all(s, "__HANDLER__", handler_name);
  replace_all(s, "__UPLOAD__", scheme.empty() ? std::string() : std::string(scheme) + std::string(envelope::kUploadPath));
  replace_all(s, "__MAX_TEXT__", std::to_string(envelope::kMaxTextBytes));
  replace_all(s, "__MAX_PACKED__", std::to_string(envelope::kMaxPackedBytes));
  replace_all(s, "__MARKS__", ipc_timing_enabled() ? "true" : "false");
  return s;
}

}  // namespace platform
