/*
 * Builds the exam-browser status reports and checks launch URLs. launch_seb runs
 * launch_url_allowed first, and seb_status logs and returns a default SebStatus. Refusals come
 * back as common::Status errors that carry their text.
 */
#include "windows/seb_gateway.h"

#include "common/text.h"
#include "common/url.h"
#include "config/deployment.h"

namespace windows::seb_gateway {

nlohmann::ordered_json to_json(const SebStatus& s) {
  nlohmann::ordered_json j;
  j["platform"] = s.platform;
  j["installed"] = s.installed;
  // An absent version becomes JSON null rather than a missing key, so the object always has all
  // four keys.
  j["version"] = s.version ? nlohmann::ordered_json(*s.version) : nlohmann::ordered_json(nullptr);
  j["handler"] = s.handler;
  return j;
}

std::string debug_text(const SebStatus& s) {
  // Each string is quoted and escaped by dumping it as JSON, so a quote inside a field cannot
  // break the log line.
  const auto quoted = [](const std::string& v) { return nlohmann::json(v).dump(); };
  return "SebStatus { platform: " + quoted(s.platform) + ", installed: " + (s.installed ? "true" : "false") +
         ", version: " + (s.version ? "Some(" + quoted(*s.version) + ")" : std::string("None")) +
         ", handler: " + (s.handler ? "true" : "false") + " }";
}

common::Status launch_url_allowed(std::string_view text) {
  const auto url = common::parse_url(text);
  if (!url) return common::err("ugyldig URL: " + url.error());
  if (url->scheme != "sebs") return common::err("bare sebs:// kan startes, ikke " + url->scheme + "://");
  // Exactly the maker's two hosts: a configuration from a sub-domain is someone else's.
  const std::string host = common::ascii_lowercase(url->host_or_empty());
  if (host != config::kProdHost && host != config::staging_host()) return common::err("ukjent vert: " + host);
  const std::string path = url->pathname();
  // The ".." test looks for the two dots anywhere in the path, so "/seb/a..b.seb" is refused as
  // well.
  if (path.size() < 5 || !path.starts_with("/seb/") || !path.ends_with(".seb") ||
      path.find("..") != std::string::npos)
    return common::err("ikke en konfigurasjonsfil: " + path);
  if (url->query || url->fragment) return common::err("ingen spørrestreng eller fragment");
  return common::ok_status();
}

SebStatus seb_status(const common::LogSink& log) {
  SebStatus status;
  if (log) log("[SEB-dør] status " + debug_text(status));
  return status;
}

common::Status launch_seb(std::string_view url, const common::LogSink& log) {
  // A URL that fails the check returns its specific refusal and is never logged.
  if (auto allowed = launch_url_allowed(url); !allowed) return allowed;
  // The parser drops tabs and line breaks, so a URL that passed may still hold them.
  if (log) log("[SEB-dør] refused off-Windows: " + common::escape_controls(url));
  return common::err("Safe Exam Browser-døra finnes bare på Windows");
}

}  // namespace windows::seb_gateway
