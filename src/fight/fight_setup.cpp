// Fight setup: greets the player, reads a difficulty and an enemy, and sets the
// fight's starting numbers.
#include "fight/fight_setup.h"

#include "console/console.h"

namespace mud {

// Every fight starts from the tables, never from what the last fight left;
// both typed numbers are kept as typed, and the fight starts whatever they were.
// `defending` is left alone, so a defence never tested carries into this fight.
void setUpFight(GameState& state) {
    sayBlank();
    sayLine(kDoomGreeting);
    sayBlank();
    for (const auto line : kDifficultyPrompt) {
        sayLine(line);
    }
    readNumber(state.difficulty);

    const DifficultyPreset& preset = presetFor(state.difficulty);
    state.playerHp = preset.playerHp;
    state.playerMp = preset.playerMp;
    state.potions = preset.potions;
    state.enemyHp = preset.enemyHp;

    sayBlank();
    for (const auto line : kEnemyPrompt) {
        sayLine(line);
    }
    readNumber(state.enemyKind);
    if (state.enemyKind >= 1 && state.enemyKind <= static_cast<int>(kEnemyHpAdjustments.size())) {
        const auto adjustment = kEnemyHpAdjustments[static_cast<std::size_t>(state.enemyKind - 1)];
        storeSaturated(state.enemyHp, state.enemyHp + adjustment);
    }
    state.inFight = 1;
}

}  // namespace mud
