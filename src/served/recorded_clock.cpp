// The clock the served game's rolls read: the connection's, which answers
// from a record while it replays one and records each real reading after.
#include "fight/clock.h"
#include "served/connection.h"

namespace mud {

std::time_t readClock() {
    return served::gameClockReading();
}

}  // namespace mud
