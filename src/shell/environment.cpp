/*
 * Works out which web origins the shell uses and classifies page addresses against them. The
 * build's constants, test-only environment overrides and the optional vexo-env.json setting feed
 * choose_environment. The URL helpers normalise hosts and origins for page_classes.
 */
#include "shell/environment.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/url.h"
#include "config/deployment.h"

namespace shell {

Origins origins() {
  Origins o{config::kProdOrigin, config::kStagingOrigin, config::staging_host()};
  if constexpr (config::kTestHooks) {
    if (const char* v = std::getenv("OSTRELIN_TEST_PROD_ORIGIN")) o.prod = v;
    if (const char* v = std::getenv("OSTRELIN_TEST_STAGING_ORIGIN")) o.staging = v;
  }
  return o;
}

std::optional<std::string> read_env_override(const platform::Paths& paths) {
  if (!paths.app_config) return std::nullopt;
  std::ifstream in(*paths.app_config / "vexo-env.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // A read error, invalid UTF-8, unparsable JSON, a non-object, or a missing or non-string "env"
  // field each give no override, which choose_environment treats as production.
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
  // Only the exact string "staging" selects staging; for example, "Staging" gives prod.
  e.base_url = (override_env && *override_env == "staging") ? o.staging : o.prod;
  // The label follows the chosen URL rather than the override, so a production origin that
  // contains the staging host is still labelled "staging". With an empty staging host the label is
  // always "prod".
  e.label = (!o.staging_host.empty() && e.base_url.find(o.staging_host) != std::string::npos) ? "staging" : "prod";
  return e;
}

std::string url_host(const std::string& url) {
  const auto parsed = common::parse_url(url);
  return parsed ? common::ascii_lowercase(parsed->host_or_empty()) : std::string();
}

std::string url_origin(const std::string& url) {
  const auto parsed = common::parse_url(url);
  if (!parsed) return {};
  std::string origin = parsed->origin();
  // An opaque origin is serialised as "null", so it is mapped to empty to match the documented
  // result for such URLs.
  return origin == "null" ? std::string() : origin;
}

windows::PageClasses page_classes(const std::string& url, const std::string& origin) {
  const Origins o = origins();
  const std::string prod = url_origin(o.prod), staging = url_origin(o.staging);
  return windows::classify(url, origin, {prod, staging});
}

}  // namespace shell
