// The player's turn: the combat menu, its seven choices, and the numbers of
// the rules behind them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "menu/game_state.h"

namespace mud {

inline constexpr int kPotionHealing = 8;
inline constexpr int kDefendHealing = 4;
inline constexpr int kDefendMagic = 2;
inline constexpr int kPlayerMissFrom = 90;  // a percent roll of 90 or more misses
inline constexpr int kFireballCost = 11;
inline constexpr int kFireballDamage = 16;
inline constexpr int kHealingSpellCost = 5;
inline constexpr int kHealingSpellHealing = 11;

inline constexpr std::array<std::string_view, 8> kCombatMenu{
    "Make your choice: ",
    "1 - use a healing potion",
    "2 - check current status",
    "3 - attack the enemy",
    "4 - defend yourself and heal",
    "5 - cast a fireball spell (uses 11 magic points)",
    "6 - cast a healing spell (uses 5 magic points)",
    "0 - exit to initial menu",
};

inline constexpr std::string_view kPotionLine = "Your Hit Points increase by 8.";
inline constexpr std::string_view kNoPotionsLine = "You have no potions left!";
inline constexpr std::string_view kCurrentHpLabel = "current HP: ";
inline constexpr std::string_view kCurrentMpLabel = "current MP: ";
inline constexpr std::string_view kStatusHpLabel = "Current Health Points: ";
inline constexpr std::string_view kStatusMpLabel = "Current Magic Points: ";
inline constexpr std::string_view kStatusPotionsLabel = "Healing Potions Remaining: ";
inline constexpr std::string_view kAttackLine = "You attack the enemy with your big ol' sword";
inline constexpr std::string_view kInflictedLabel = "You have inflicted ";
inline constexpr std::string_view kInflictedSuffix = " points of damage to the enemy";
inline constexpr std::string_view kMissLine = "Oops!...you missed";
inline constexpr std::string_view kVictoryLine =
    "Congradulations! You won! You survive to fight another day!";
inline constexpr std::string_view kDefendLine = "You concentrate on defense...";
inline constexpr std::string_view kDefendRestoredLine =
    "You have restored a little bit of health and magic energy!";
inline constexpr std::array<std::string_view, 2> kFireballLines{
    "You hurl a flaming ball of death at the enemy and inflict massive damage.",
    "He wastes a turn putting out the flames. You may go again ^_^",
};
inline constexpr std::array<std::string_view, 2> kHealingSpellLines{
    "You feel some of your strength return.",
    "11 HP restored!",
};
inline constexpr std::string_view kNotEnoughMpLine = "You don't have enough MP to do that.";
inline constexpr std::string_view kFireballRefusalHint = "Try resting to restore some MP first.";
inline constexpr std::string_view kHealingSpellRefusalHint =
    "Try resting/defending to restore some MP first.";

// One turn of the player: writes the combat menu, reads a choice into `action`
// and performs it. Leaves `action` at kActionEnemyTurn exactly when the enemy
// strikes next, and `inFight` at 0 when the player left or won.
void runPlayerTurn(GameState& state);

}  // namespace mud
