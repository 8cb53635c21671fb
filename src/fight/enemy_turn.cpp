// The enemy's strike and the player's death.
#include "fight/enemy_turn.h"

#include "console/console.h"

namespace mud {

const EnemyProfile* profileFor(std::int16_t enemyKind) {
    if (enemyKind < 1 || enemyKind > static_cast<int>(kEnemyProfiles.size())) {
        return nullptr;
    }
    return &kEnemyProfiles[static_cast<std::size_t>(enemyKind - 1)];
}

// The enemy strikes once: a percent roll below its hit limit hits for its
// damage roll, halved (rounding down) if the player is defending, which uses
// the defence up. A miss leaves the defence standing for the next hit. An
// enemy number that names no enemy never strikes.
void runEnemyTurn(GameState& state) {
    const EnemyProfile* const enemy = profileFor(state.enemyKind);
    if (enemy == nullptr) {
        return;
    }
    sayBlank();
    sayLine(enemy->attackLine);
    reseedFromClock();
    state.enemyRoll = rollPercent();
    if (state.enemyRoll >= enemy->hitLimit) {
        sayLine(enemy->missLine);
        return;
    }
    state.enemyDamage = rollDamage(enemy->damageRoll);
    if (state.defending == 1) {
        storeSaturated(state.enemyDamage, state.enemyDamage / 2);
        state.defending = 0;
    }
    sayValueLine(kSufferLabel, state.enemyDamage, kSufferSuffix);
    storeSaturated(state.playerHp, state.playerHp - state.enemyDamage);
}

// Only a named enemy can end the fight this way; against a number that names
// none, a player at 0 or below fights on.
void checkPlayerDeath(GameState& state) {
    if (state.playerHp >= 1) {
        return;
    }
    const EnemyProfile* const enemy = profileFor(state.enemyKind);
    if (enemy == nullptr) {
        return;
    }
    for (const auto line : enemy->deathLines) {
        if (!line.empty()) {
            sayLine(line);
        }
    }
    state.inFight = 0;
}

}  // namespace mud
