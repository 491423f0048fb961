// Where a module writes its log lines: debug_log in the shell, a recorder in tests.
#pragma once

#include <functional>
#include <string_view>

#include "common/debug_log.h"

namespace common {

using LogSink = std::function<void(std::string_view)>;

}  // namespace common
