// Wiring shared inside the assessment-session module.
#pragma once

#include <functional>

namespace aac::detail {

// Hands a step to the main queue; false (the step dropped) while no queue is wired.
bool post_to_main(std::function<void()> step);

}  // namespace aac::detail
