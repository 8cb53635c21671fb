// Finds clock seconds that make the C library's generator give wanted rolls,
// by asking the generator itself, so tests hold whatever the library's sequence.
#pragma once

#include <ctime>

namespace mud::testing {

// The first two values drawn after seeding with one second decide an attack:
// the percent roll (first % 100 + 1) and the damage roll. `damageKey` is the
// second value modulo kDamageKeyModulus (support/damage_key.h), which fixes
// every damage roll at once (damageOfKey).
struct Rolls {
    int percent;
    int damageKey;
};

std::time_t secondFor(Rolls rolls);
// A second whose percent roll is `percent`, damage left to chance.
std::time_t secondForPercent(int percent);

}  // namespace mud::testing
