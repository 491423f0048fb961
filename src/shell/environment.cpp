#include "shell/environment.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "config/deployment.h"

namespace shell {

Origins origins() {
  Origins o{config::kProdOrigin, config::kStagingOrigin, config::kStagingHost};
  if constexpr (config::kTestHooks) {
    if (const char* v = std::getenv("OSTRELIN_TEST_PROD_ORIGIN")) o.prod = v;
    if (const char* v = std::getenv("OSTRELIN_TEST_STAGING_ORIGIN")) o.staging = v;
    if (const char* v = std::getenv("OSTRELIN_TEST_STAGING_HOST")) o.staging_host = v;
  }
  return o;
}

std::optional<std::string> read_env_override(const platform::Paths& paths) {
  if (!paths.app_config) return std::nullopt;
  std::ifstream in(*paths.app_config / "vexo-env.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = ss.str();
  if (!common::is_valid_utf8(text)) return std::nullopt;
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto it = value.find("env");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Environment choose_environment(const std::optional<std::string>& override_env, const Origins& o) {
  Environment e;
  e.base_url = (override_env && *override_env == "staging") ? o.staging : o.prod;
  e.label = (!o.staging_host.empty() && e.base_url.find(o.staging_host) != std::string::npos) ? "staging" : "prod";
  return e;
}

namespace {
// Splits "scheme://authority/..." into its authority; empty without "//".
std::string authority_of(const std::string& url, std::string* scheme_out) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  if (scheme_out) *scheme_out = url.substr(0, colon);
  if (url.compare(colon + 1, 2, "//") != 0) return {};
  const auto start = colon + 3;
  // A backslash ends the authority as a slash does in special URLs.
  const auto end = url.find_first_of("/?#\\", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
}  // namespace

std::string url_host(const std::string& url) {
  std::string auth = authority_of(url, nullptr);
  if (const auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  std::string host;
  if (!auth.empty() && auth[0] == '[') {
    const auto close = auth.find(']');
    host = auth.substr(0, close == std::string::npos ? std::string::npos : close + 1);
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

std::string url_origin(const std::string& url) {
  std::string scheme;
  const std::string auth = authority_of(url, &scheme);
  if (auth.empty()) return {};
  std::string out = scheme + "://" + auth;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace shell
