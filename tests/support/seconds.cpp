// Searches the generator for the seconds that tests ask for.
#include "support/seconds.h"

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

#include "support/damage_key.h"

namespace mud::testing {
namespace {

// Seconds are tried upwards from 1, each as a seed, until the generator's first two values give
// the wanted rolls; past this limit the search throws.
constexpr std::time_t kSearchLimit = 50'000'000;

template <typename Wanted>
std::time_t search(Wanted wanted) {
    for (std::time_t second = 1; second < kSearchLimit; ++second) {
        std::srand(static_cast<unsigned>(second));
        // The order of the two draws matters: the first becomes a percent from 1 to 100, the
        // second the damage key.
        const int first = std::rand();
        const int damageValue = std::rand();
        if (wanted(first % 100 + 1, damageValue % kDamageKeyModulus)) {
            return second;
        }
    }
    throw std::runtime_error("no clock second gives the wanted rolls");
}

}  // namespace

std::time_t secondFor(Rolls rolls) {
    // Kept for the whole run, so each pair of rolls is searched for once; a repeat also leaves the
    // generator's seed untouched.
    static std::map<std::pair<int, int>, std::time_t> found;
    const auto key = std::make_pair(rolls.percent, rolls.damageKey);
    if (const auto it = found.find(key); it != found.end()) {
        return it->second;
    }
    const auto second = search([rolls](int percent, int damageKey) {
        return percent == rolls.percent && damageKey == rolls.damageKey;
    });
    found.emplace(key, second);
    return second;
}

std::time_t secondForPercent(int percent) {
    return search([percent](int rolled, int) { return rolled == percent; });
}

}  // namespace mud::testing
