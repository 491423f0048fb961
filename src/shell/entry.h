// Where the launching program finds the shell: a library beside it and the one
// function it exports.
#pragma once

// Runs the shell; `refused_owner` and `refused_error` are what the launching
// program's early hand-over saw go wrong (empty: nothing was asked or nothing failed).
extern "C" int ostrelin_shell_main(int argc, char** argv, const char* refused_owner, const char* refused_error);

namespace shell {

inline constexpr const char* kLibraryName = "libostrelin-lumeravik-shell.so";
inline constexpr const char* kEntrySymbol = "ostrelin_shell_main";
using EntryFn = decltype(&ostrelin_shell_main);

}  // namespace shell
