// Percent and damage rolls over std::rand, reseeded from the clock.
#include "fight/rolls.h"

#include <cstdlib>

#include "fight/clock.h"

namespace mud {
namespace {

std::int16_t drawOffset(int count, int lowest) {
    return static_cast<std::int16_t>(std::rand() % count + lowest);
}

}  // namespace

void reseedFromClock() {
    std::srand(static_cast<unsigned>(readClock()));
}

std::int16_t rollPercent() {
    return drawOffset(100, 1);
}

std::int16_t rollDamage(DamageRange range) {
    return drawOffset(range.highest - range.lowest + 1, range.lowest);
}

}  // namespace mud
