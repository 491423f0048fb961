// Where the time of an IPC call goes, for the start-up and IPC bench: a test
// build started with OSTRELIN_TEST_IPC_TIMING set writes one line per phase to
// standard error, "[ipc-timing] <phase> <milliseconds since the epoch>", and its
// page-side script leaves performance marks ("ostrelin-ipc:<phase>") that the
// bench page reads. Any other build or launch writes and marks nothing.
#pragma once

namespace platform {

bool ipc_timing_enabled();
// Notes the moment `phase` is reached, when timing is on.
void ipc_timing(const char* phase);

}  // namespace platform
