// Test-only access to the assessment-session module's process-wide state.
#pragma once

namespace aac::testing {

// Forgets the callback, backend, main queue, app hooks, the current session
// and both waiter slots. Call only while no main-queue step can run.
void reset();

// Whether the session layer holds a session and its delegate. Main queue only.
bool holds_session();

}  // namespace aac::testing
