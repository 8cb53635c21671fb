// The game's one view of the calendar clock. The game links the system clock;
// a test build links a clock of its own in its place.
#pragma once

#include <ctime>

namespace mud {

// The current calendar time in whole seconds.
std::time_t readClock();

}  // namespace mud
