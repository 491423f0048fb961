/*
 * Turns a release manifest's JSON into an Update for this build. read_manifest parses without
 * throwing, returns no update when the offered version is not newer than the running one, and only
 * then requires this platform's entry with a url and a signature. newer makes that comparison
 * through compare_versions, and platform_key picks the entry by the processor the build targets.
 */
#include "updater/manifest.h"

#include <nlohmann/json.hpp>

#include "updater/version.h"

namespace updater {

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

bool newer(std::string_view a, std::string_view b) {
  const auto c = compare_versions(a, b);
  // A pair that cannot be compared gives no value, which counts as not newer.
  return c && *c > 0;
}

common::Result<std::optional<Update>> read_manifest(std::string_view json, std::string_view running_version,
                                                    std::string_view platform) {
  // The parse is told not to throw: malformed text comes back as a discarded value, refused just
  // below.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return common::err("the manifest is not a JSON object");
  const auto text = [&](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto version = text(doc, "version");
  if (!version || !parse_version(*version)) return common::err("the manifest has no readable version");
  // A version that is not newer ends here with no update, before "platforms" is read, so an old
  // manifest lacking this platform is no error.
  if (!newer(*version, running_version)) return std::optional<Update>();
  Update u;
  u.version = *version;
  u.pub_date = text(doc, "pub_date").value_or("");
  u.notes = text(doc, "notes").value_or("");
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(std::string(platform)) ||
      !(*platforms)[std::string(platform)].is_object())
    return common::err("the manifest has no package for " + std::string(platform));
  const auto& entry = (*platforms)[std::string(platform)];
  const auto url = text(entry, "url");
  const auto signature = text(entry, "signature");
  // An empty url or signature string counts as missing.
  if (!url || url->empty() || !signature || signature->empty())
    return common::err("the manifest's entry for " + std::string(platform) + " lacks its url or signature");
  u.url = *url;
  u.signature = *signature;
  return std::optional<Update>(std::move(u));
}

}  // namespace updater
