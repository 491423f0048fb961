// What a launch's arguments say before the shell is loaded.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "mover/decide.h"

namespace shell {

// A launch that follows an ending copy of the shell (a relocation hand-over).
inline bool takes_over(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == mover::kMovedFlag; });
}

}  // namespace shell
