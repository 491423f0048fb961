// Release versions as the update channel orders them: numbers separated by dots,
// an optional pre-release after "-" and build data after "+" (semantic-version
// precedence, so 1.0.31-rc1 comes before 1.0.31).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct Version {
  std::vector<std::uint64_t> numbers;  // "1.0.31": 1, 0, 31; missing trailing parts count as 0
  std::vector<std::string> pre;        // "rc.1": "rc", "1"; empty for a release
};

// A leading "v" is allowed; build data after "+" is dropped. None when the text
// is not a version (an empty part, a letter among the numbers, an empty or
// malformed pre-release identifier).
std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive as a comes before, ranks with, or comes after b;
// none when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace updater
