// Fight setup: the difficulty and enemy prompts, and the tables that give a
// fight its starting numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "menu/game_state.h"

namespace mud {

enum class Difficulty : std::int16_t { Easy = 1, Normal = 2, Tough = 3, Tougher = 4, Kidding = 5 };

struct DifficultyPreset {
    std::int16_t playerHp;
    std::int16_t playerMp;
    std::int16_t potions;
    std::int16_t enemyHp;
};

// ORDER Difficulty: row n-1 is level n.
inline constexpr std::array<DifficultyPreset, 5> kDifficultyPresets{{
    // playerHp playerMp potions enemyHp
    {45, 16, 5, 30},  // Easy
    {30, 10, 2, 35},  // Normal
    {27, 9, 2, 45},   // Tough
    {25, 7, 1, 55},   // Tougher
    {22, 5, 0, 60},   // Kidding
}};
static_assert(kDifficultyPresets.size() == static_cast<std::size_t>(Difficulty::Kidding));
// GameState's initial numbers are the Normal row's (see there).
static_assert([] {
    constexpr GameState start;
    constexpr DifficultyPreset normal =
        kDifficultyPresets[static_cast<std::size_t>(Difficulty::Normal) - 1];
    return start.difficulty == static_cast<std::int16_t>(Difficulty::Normal) &&
           start.playerHp == normal.playerHp && start.playerMp == normal.playerMp &&
           start.potions == normal.potions && start.enemyHp == normal.enemyHp;
}());

// ORDER EnemyKind: added to the level's enemyHp once the enemy is chosen.
inline constexpr std::array<std::int16_t, 4> kEnemyHpAdjustments{
    0,   // Troll
    -5,  // Goblin
    5,   // Mage
    15,  // Dragon
};
static_assert(kEnemyHpAdjustments.size() == static_cast<std::size_t>(EnemyKind::Dragon));

inline constexpr std::string_view kDoomGreeting = "Welcome to your doom!";
inline constexpr std::array<std::string_view, 3> kDifficultyPrompt{
    "Select difficulty level:",
    "1 - easy, 2 - normal, 3 - tough,",
    "4 - tougher, 5 - you've got to be kidding",
};
inline constexpr std::array<std::string_view, 2> kEnemyPrompt{
    "Choose an enemy to fight:",
    "1 - troll, 2 - goblin, 3 - magic-user, 4 - dragon",
};

// Any number outside 1 to 5 plays as Normal. In the header, so that what
// stands beside the game (the served game's vitals) reads a fight's starting
// numbers by the same rule.
constexpr const DifficultyPreset& presetFor(std::int16_t difficulty) {
    const bool listed =
        difficulty >= 1 && difficulty <= static_cast<int>(kDifficultyPresets.size());
    const auto level = listed ? difficulty : static_cast<std::int16_t>(Difficulty::Normal);
    return kDifficultyPresets[static_cast<std::size_t>(level - 1)];
}

void setUpFight(GameState& state);

}  // namespace mud
