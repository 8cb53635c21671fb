// Preloaded into the game by the process tests that play a scripted game: the
// calendar clock stands still, so every roll of a run is the same and the
// script plays the same way on every run. The game itself is not changed.
#include <cstdlib>

#include "support/damage_key.h"

namespace {

// The C library's time_t on this platform; the library's header is left out,
// since its declaration of time is the one this file replaces.
using Seconds = long;

// The first second whose rolls make every sword blow hit for its most and
// every enemy hit, found by asking the generator itself, so that the script
// plays alike with any C library.
Seconds frozenSecond() {
    for (Seconds second = 1;; ++second) {
        std::srand(static_cast<unsigned>(second));
        const int percent = std::rand() % 100 + 1;
        const int damageKey = std::rand() % mud::testing::kDamageKeyModulus;
        if (percent < 80 && mud::testing::damageOfKey(damageKey, mud::kPlayerDamage) ==
                                mud::kPlayerDamage.highest) {
            return second;
        }
    }
}

}  // namespace

extern "C" Seconds time(Seconds* result) noexcept {
    static const Seconds second = frozenSecond();
    if (result != nullptr) {
        *result = second;
    }
    return second;
}
