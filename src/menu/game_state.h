// The one record of every number in the game, the codes stored in it, and the
// single rule for storing a computed result into one of its 16-bit fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace mud {

// Lives for the whole run; nothing resets it between fights except the writes
// of the setup, so a value left by one fight (such as `defending`) is still
// there in the next.
struct GameState {
    // Before the first fight the numbers are those of a Normal one: the Normal
    // row of kDifficultyPresets, written out again because that table's header
    // stands on this one. fight/fight_setup.h checks that the two agree.
    std::int16_t difficulty = 2;
    std::int16_t playerHp = 30;
    std::int16_t playerMp = 10;
    std::int16_t potions = 2;
    std::int16_t enemyHp = 35;
    std::int16_t action = 10;  // kActionUnset
    std::int16_t enemyKind = 0;
    std::int16_t menuChoice = 0;
    std::int16_t inFight = 0;
    std::int16_t enemyRoll = 0;
    std::int16_t playerRoll = 0;
    std::int16_t playerDamage = 0;
    std::int16_t enemyDamage = 0;
    std::int16_t defending = 0;
    std::int16_t quitRequested = 0;

    // Field by field: what the tests compare a whole state by.
    bool operator==(const GameState&) const = default;
};

// Stored unchecked in `enemyKind`: a number outside 1 to 4 is no enemy at all.
enum class EnemyKind : std::int16_t { Troll = 1, Goblin = 2, Mage = 3, Dragon = 4 };

// The combat choices and the two markers kept in `action`. Plain enumerators,
// since `action` holds whatever number was typed, listed or not.
enum ActionCode : std::int16_t {
    kActionLeaveFight = 0,
    kActionPotion = 1,
    kActionStatus = 2,
    kActionAttack = 3,
    kActionDefend = 4,
    kActionFireball = 5,
    kActionHealingSpell = 6,
    kActionEnemyTurn = 9,  // the enemy strikes after this turn
    kActionUnset = 10,     // stored before the combat menu's read
};

// Every result is computed in int and stored through here. A result beyond the
// 16-bit range sticks at the nearer end instead of wrapping to the other sign:
// a wrapped sum would kill a player healed past 32767 and revive an enemy
// burnt past -32768.
constexpr void storeSaturated(std::int16_t& field, int value) {
    constexpr int lowest = std::numeric_limits<std::int16_t>::min();
    constexpr int highest = std::numeric_limits<std::int16_t>::max();
    field = static_cast<std::int16_t>(std::clamp(value, lowest, highest));
}

}  // namespace mud
