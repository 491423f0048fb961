// Wiring shared inside the assessment-session module.
#pragma once

#include <functional>

namespace aac::detail {

// Hands a step to the main queue; false (the step dropped) while no queue is wired.
bool post_to_main(std::function<void()> step);

}  // namespace aac::detail

namespace aac::testing {
// The session layer's share of testing::reset().
void reset_session_layer();
}  // namespace aac::testing
