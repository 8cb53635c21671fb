// The calendar clock the shipped game reads.
#include "fight/clock.h"

namespace mud {

std::time_t readClock() {
    return std::time(nullptr);
}

}  // namespace mud
