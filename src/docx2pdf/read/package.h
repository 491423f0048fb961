// Reads the ZIP container of a DOCX into memory, with bounds on what a hostile
// package may make us inflate. Reads nothing outside the package.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

namespace docx2pdf {

struct PackageLimits {
  std::uint64_t max_input_bytes = 512ull << 20;
  std::uint64_t max_entry_bytes = 256ull << 20;
  std::uint64_t max_total_bytes = 512ull << 20;
  // Inflated-to-packed ratio above which a large package is taken for a bomb.
  std::uint64_t max_ratio = 200;
  // Below this much inflated data the ratio is not checked (tiny XML parts compress well).
  std::uint64_t ratio_floor_bytes = 32ull << 20;
};

class Package {
 public:
  // Part names as stored, without a leading "/".
  const std::string* find(const std::string& name) const;
  const std::map<std::string, std::string>& parts() const { return parts_; }

  // Entries whose data could not be inflated (bad CRC, bad stream): name -> error text.
  const std::string* broken(const std::string& name) const {
    auto it = broken_.find(name);
    return it == broken_.end() ? nullptr : &it->second;
  }

  std::map<std::string, std::string> parts_;
  std::map<std::string, std::string> broken_;
  std::map<std::string, std::string> by_folded_name_;  // ASCII-lower-cased name -> stored name
};

// ASCII lower case, for comparing part names.
std::string fold_case(const std::string& name);

// The bytes of the file at `path`, refused beyond limits.max_input_bytes.
common::Result<std::string> read_input_file(const std::string& path, const PackageLimits& limits = {});
common::Result<Package> read_package_bytes(std::string_view bytes, const PackageLimits& limits = {});

// Joins a relationship target onto the folder of the part that names it,
// resolving "." and ".." and absolute ("/word/x.xml") targets.
std::string resolve_part_name(const std::string& source_part, const std::string& target);

}  // namespace docx2pdf
