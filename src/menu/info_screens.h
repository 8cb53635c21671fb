// The two screens of the main menu that only write text: the status and the
// explanation of the rules.
#pragma once

#include <array>
#include <string_view>

#include "menu/game_state.h"

namespace mud {

inline constexpr std::string_view kStartingHpLabel = "Starting Health Points: ";
inline constexpr std::string_view kStartingMpLabel = "Starting Magic Points: ";
inline constexpr std::string_view kStartingPotionsLabel = "Healing Potions available: ";
inline constexpr std::array<std::string_view, 2> kSituationLines{
    "Situation: Bad...There is a mean-looking monster headed your way.",
    "     He looks hungry.",
};

// An empty entry is written as an empty line.
inline constexpr std::array<std::string_view, 17> kExplanationLines{
    "You are a medaeval warrior who is about to pick a fight with a",
    "mean and nasty BEM (bug-eyed monster). Your goal: survival.",
    "His goal: Swordsman stew for dinner.",
    "",
    "Here's how it works: Each Action uses a turn,",
    "     and allows the enemy to attack afterwards.",
    "HP = health points. Damage is subtracted from here. When these reach zero, ",
    "     you are dead. Abort, Retry, Ignore?",
    "MP = magic points. Use these to cast useful and flashy spells. Boom. ",
    "     You need enough to cast the spell or it won't work.",
    "Status: check current HP, MP, and stock of healing potions.",
    "     This does NOT use up a turn.",
    "Healing potion: use to restore 8 HP.",
    "Attack: Try to hit the enemy with your shiny new sword.",
    "Defend: Reduce damage you take by half, and restore a few HP and MP.",
    "Exit program: just what it says.",
    "",
};

// Shows the numbers as they are now, whatever the labels say: after a fight,
// what that fight left.
void showStartingStatus(const GameState& state);
void showExplanation();

}  // namespace mud
