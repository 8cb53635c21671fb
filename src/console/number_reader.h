// The console's number reader, under the game's reads: readNumber
// (console/console.h) is one call of it for every read the game makes. The
// game links the plain call (console/read_number.cpp); a build that watches
// each read links a readNumber of its own in its place, which calls this.
#pragma once

#include <cstdint>

namespace mud {

// Reads one integer into `field`, as console/console.h tells of readNumber.
void readConsoleNumber(std::int16_t& field);

}  // namespace mud
