// Preloaded into the game by the process tests that play a scripted game: the
// calendar clock stands still, so every roll of a run is the same and the
// script plays the same way on every run. The game itself is not changed.
#include <stdlib.h>
#include <time.h>

namespace {

// The first second whose rolls make every sword blow hit for 7 and every
// enemy hit (troll 5, goblin 2, mage 2, dragon 8), found by asking the
// generator itself, so that the script plays alike with any C library.
time_t frozenSecond() {
    for (time_t second = 1;; ++second) {
        srand(static_cast<unsigned>(second));
        const int percent = rand() % 100 + 1;
        const int damageKey = rand() % 60;
        if (percent < 80 && damageKey == 49) {
            return second;
        }
    }
}

}  // namespace

extern "C" time_t time(time_t* result) noexcept {
    static const time_t second = frozenSecond();
    if (result != nullptr) {
        *result = second;
    }
    return second;
}
