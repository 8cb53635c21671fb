// The one number that fixes every damage roll of an attack at once: the
// generator's second value after a reseed, taken modulo the least common
// multiple of every damage range's count of values, gives each range's roll.
// Read from the tables, so a range added or widened keeps the key whole.
#pragma once

#include <numeric>

#include "fight/enemy_turn.h"
#include "fight/rolls.h"

namespace mud::testing {

constexpr int valueCount(DamageRange range) {
    return range.highest - range.lowest + 1;
}

inline constexpr int kDamageKeyModulus = [] {
    int modulus = valueCount(kPlayerDamage);
    for (const auto& enemy : kEnemyProfiles) {
        modulus = std::lcm(modulus, valueCount(enemy.damageRoll));
    }
    return modulus;
}();

// The roll a damage key gives in `range`: r mod count + lowest, as the game's.
constexpr int damageOfKey(int damageKey, DamageRange range) {
    return range.lowest + damageKey % valueCount(range);
}

}  // namespace mud::testing
