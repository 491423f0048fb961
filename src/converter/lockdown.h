// What the converter program gives up before it reads a document: the network
// (it makes no sockets at all) and core files.
#pragma once

namespace converter {

// Installs a system-call filter under which socket(), socketpair() and
// io_uring_setup() fail with EACCES, for this process and whatever it starts.
// False where the system has no such filters.
bool forbid_network();

}  // namespace converter
