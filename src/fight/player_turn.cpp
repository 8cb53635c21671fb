// The player's turn: the combat menu and the seven choices.
#include "fight/player_turn.h"

#include "console/console.h"
#include "fight/rolls.h"

namespace mud {
namespace {

void drinkPotion(GameState& state) {
    sayBlank();
    if (state.potions >= 1) {
        sayLine(kPotionLine);
        storeSaturated(state.playerHp, state.playerHp + kPotionHealing);
        storeSaturated(state.potions, state.potions - 1);
        sayValueLine(kCurrentHpLabel, state.playerHp);
        state.action = kActionEnemyTurn;
    } else {
        sayLine(kNoPotionsLine);
    }
    sayBlank();
}

void showStatus(const GameState& state) {
    sayBlank();
    sayValueLine(kStatusHpLabel, state.playerHp);
    sayValueLine(kStatusMpLabel, state.playerMp);
    sayValueLine(kStatusPotionsLabel, state.potions);
    sayBlank();
}

// A roll of 1 to 89 hits for 3 to 7. Hit or miss, the attack then wins if the
// enemy is at 0 or below, so after fireballs even a miss wins; this is the
// only place a fight is won.
void attack(GameState& state) {
    sayBlank();
    sayLine(kAttackLine);
    reseedFromClock();
    state.playerRoll = rollPercent();
    if (state.playerRoll < kPlayerMissFrom) {
        state.playerDamage = rollPlayerDamage();
        sayValueLine(kInflictedLabel, state.playerDamage, kInflictedSuffix);
        storeSaturated(state.enemyHp, state.enemyHp - state.playerDamage);
    } else {
        sayLine(kMissLine);
    }
    if (state.enemyHp <= 0) {
        sayLine(kVictoryLine);
        state.action = kActionLeaveFight;
        state.inFight = 0;
    } else {
        state.action = kActionEnemyTurn;
    }
    sayBlank();
}

// `defending` stays 1 until the enemy's next hit, however many turns or fights later.
void defend(GameState& state) {
    sayBlank();
    sayLine(kDefendLine);
    storeSaturated(state.playerHp, state.playerHp + kDefendHealing);
    storeSaturated(state.playerMp, state.playerMp + kDefendMagic);
    sayLine(kDefendRestoredLine);
    state.defending = 1;
    state.action = kActionEnemyTurn;
    sayValueLine(kCurrentHpLabel, state.playerHp);
    sayValueLine(kCurrentMpLabel, state.playerMp);
    sayBlank();
}

// The enemy loses its turn putting out the flames, cast or refused, and a
// fireball never wins: an enemy burnt to 0 or below fights on until the next
// attack.
void castFireball(GameState& state) {
    sayBlank();
    sayBlank();
    if (state.playerMp >= kFireballCost) {
        for (const auto line : kFireballLines) {
            sayLine(line);
        }
        storeSaturated(state.enemyHp, state.enemyHp - kFireballDamage);
        storeSaturated(state.playerMp, state.playerMp - kFireballCost);
    } else {
        sayLine(kNotEnoughMpLine);
        sayLine(kFireballRefusalHint);
    }
    sayBlank();
}

void castHealingSpell(GameState& state) {
    sayBlank();
    if (state.playerMp >= kHealingSpellCost) {
        for (const auto line : kHealingSpellLines) {
            sayLine(line);
        }
        storeSaturated(state.playerHp, state.playerHp + kHealingSpellHealing);
        sayValueLine(kCurrentHpLabel, state.playerHp);
        storeSaturated(state.playerMp, state.playerMp - kHealingSpellCost);
        state.action = kActionEnemyTurn;
    } else {
        sayLine(kNotEnoughMpLine);
        sayLine(kHealingSpellRefusalHint);
    }
    sayBlank();
}

}  // namespace

void runPlayerTurn(GameState& state) {
    sayBlank();
    sayBlank();
    for (const auto line : kCombatMenu) {
        sayLine(line);
    }
    sayBlank();
    state.action = kActionUnset;
    readNumber(state.action);
    sayBlank();

    switch (state.action) {
        case kActionLeaveFight:
            state.inFight = 0;
            sayBlank();
            break;
        case kActionPotion:
            drinkPotion(state);
            break;
        case kActionStatus:
            showStatus(state);
            break;
        case kActionAttack:
            attack(state);
            break;
        case kActionDefend:
            defend(state);
            break;
        case kActionFireball:
            castFireball(state);
            break;
        case kActionHealingSpell:
            castHealingSpell(state);
            break;
        default:
            // No choice: one more number is read, unprompted, and only a 9
            // among them does anything, letting the enemy strike.
            readNumber(state.action);
            sayBlank();
            break;
    }
}

}  // namespace mud
