// The game's reads as the shipped game makes them: each one the console's
// reader, with nothing between.
#include "console/console.h"
#include "console/number_reader.h"

namespace mud {

void readNumber(std::int16_t& field) {
    readConsoleNumber(field);
}

}  // namespace mud
