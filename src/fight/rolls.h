// Every chance in the game: a percent roll for whether an attack hits, and a
// damage roll for how hard a hit strikes, all from the C library's generator.
#pragma once

#include <cstdint>

namespace mud {

// A damage roll gives r mod count + lowest, r being the generator's next value.
struct DamageRange {
    std::int16_t lowest;
    std::int16_t highest;
};

inline constexpr DamageRange kPlayerDamage{3, 7};
inline constexpr DamageRange kTrollDamage{4, 7};
inline constexpr DamageRange kGoblinDamage{1, 6};
inline constexpr DamageRange kMageDamage{1, 4};
inline constexpr DamageRange kDragonDamage{4, 8};

// Seeds the generator from the clock in whole seconds. Every attack reseeds
// before its percent roll, so all attacks within one second repeat the same
// rolls: the enemy's strike right after a sword attack reuses the player's roll.
void reseedFromClock();

// 1 to 100.
std::int16_t rollPercent();

// Draws the next value of the sequence the last reseed started; there is no
// reseed between an attack's percent roll and its damage roll.
std::int16_t rollDamage(DamageRange range);

inline std::int16_t rollPlayerDamage() {
    return rollDamage(kPlayerDamage);
}

}  // namespace mud
