// The program the bundle starts. A second launch mostly hands a link to the
// running shell and ends, so this program holds only what that takes (the
// session bus); the shell itself, with the toolkit and the web engine and the
// many libraries they load, lives in a library beside it that is loaded only
// when this launch is to run a shell of its own.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/deployment.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "shell/entry.h"
#include "shell/launch.h"

namespace si = platform::single_instance;

int main(int argc, char** argv) {
  // Before anything can replace the bundle: the library is found beside this path.
  const auto& exe = platform::executable_path();
  si::Refusal refused;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A launch that follows an ending copy queues for the name instead; the shell does that.
  if (!std::getenv(si::kRestartedEnv) && !shell::takes_over(args)) {
    const auto outcome =
        si::hand_over_early(config::kBundleIdentifier, si::links_in(args, config::kDeepLinkScheme), refused);
    if (outcome.role == si::Role::HandedOver) {
      std::printf("[single-instance] handed over: %s\n", outcome.detail.c_str());
      std::fflush(stdout);
      si::flush_bus();
      return 0;
    }
  }
  if (!exe) {
    std::fprintf(stderr, "cannot find this program's own path, so not the shell beside it either\n");
    return 1;
  }
  const std::string library = (exe->parent_path() / shell::kLibraryName).string();
  void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "cannot load the shell: %s\n", dlerror());
    return 1;
  }
  auto* run = reinterpret_cast<shell::EntryFn>(dlsym(handle, shell::kEntrySymbol));
  if (!run) {
    std::fprintf(stderr, "cannot load the shell: %s\n", dlerror());
    return 1;
  }
  return run(argc, argv, refused.owner.c_str(), refused.error.c_str());
}
