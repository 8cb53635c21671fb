// The enemy's side of a fight: its strike, and the end of the fight when the
// player falls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fight/rolls.h"
#include "menu/game_state.h"

namespace mud {

struct EnemyProfile {
    std::string_view attackLine;
    std::int16_t hitLimit;  // the strike hits when its percent roll is below this
    DamageRange damageRoll;
    std::string_view missLine;
    std::array<std::string_view, 2> deathLines;  // an empty second entry is no line
};

// ORDER EnemyKind: row n-1 is kind n; a kind outside 1 to 4 has no row.
inline constexpr std::array<EnemyProfile, 4> kEnemyProfiles{{
    {
        // Troll
        "The troll swipes at you with its jagged claws!",
        85,
        kTrollDamage,
        "You lucked out! The troll just barely missed you!",
        {"You have perished. The troll will feast heartily on your bones tonight.", ""},
    },
    {
        // Goblin
        "The goblin tries to bash your skull in!",
        92,
        kGoblinDamage,
        "Looks like that goblin is as blind as he is ugly...",
        {"The horrid green beast cackles loudly and dances over your corpse.", ""},
    },
    {
        // Mage
        "The mage tries to whack you upside the head with his staff!",
        80,
        kMageDamage,
        "Not even close! Maybe he should stick to his books...",
        {"As your body evaporates into the aether,",
         "the mage chuckles quietly and mutters something about mind over matter..."},
    },
    {
        // Dragon
        "The dragon slashes at you with its massive talons!",
        85,
        kDragonDamage,
        "You lucked out! The dragon just barely missed you!",
        {"The dragon uses your femur as a toothpick as he leisurely consumes his snack.", ""},
    },
}};
static_assert(kEnemyProfiles.size() == static_cast<std::size_t>(EnemyKind::Dragon));

inline constexpr std::string_view kSufferLabel = "You suffer ";
inline constexpr std::string_view kSufferSuffix = " points of damage";

// The row of `enemyKind`, or nullptr for a number that names no enemy.
const EnemyProfile* profileFor(std::int16_t enemyKind);

void runEnemyTurn(GameState& state);
void checkPlayerDeath(GameState& state);

}  // namespace mud
