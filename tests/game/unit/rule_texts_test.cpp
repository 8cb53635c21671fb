// The texts that state a number of the rules: each must state the constant
// the game plays by, so that a change to the one without the other fails
// here, before the game ships charging one number while saying another.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "fight/player_turn.h"
#include "menu/game_state.h"
#include "menu/info_screens.h"
#include "menu/main_loop.h"

namespace mud {
namespace {

// A text as the game writes it, and the same text put together from the
// words around the number and the constant the number must be.
struct StatedNumber {
    std::string_view text;
    std::string_view before;
    int value;
    std::string_view after;
};

constexpr std::array<StatedNumber, 16> kStatedNumbers{{
    // The menus' choices, each led by the code that picks it.
    {kMainMenu[2], "", kMenuBeginCombat, " - begin combat"},
    {kMainMenu[3], "", kMenuStatus, " - check current status"},
    {kMainMenu[4], "", kMenuExplanation, " - please explain what the hell is going on here...?"},
    {kMainMenu[5], "", kMenuExit, " - exit program"},
    {kCombatMenu[1], "", kActionPotion, " - use a healing potion"},
    {kCombatMenu[2], "", kActionStatus, " - check current status"},
    {kCombatMenu[3], "", kActionAttack, " - attack the enemy"},
    {kCombatMenu[4], "", kActionDefend, " - defend yourself and heal"},
    {kCombatMenu[5], "", kActionFireball, " - cast a fireball spell (uses 11 magic points)"},
    {kCombatMenu[6], "", kActionHealingSpell, " - cast a healing spell (uses 5 magic points)"},
    {kCombatMenu[7], "", kActionLeaveFight, " - exit to initial menu"},
    // What a choice costs, as its menu line says.
    {kCombatMenu[5], "5 - cast a fireball spell (uses ", kFireballCost, " magic points)"},
    {kCombatMenu[6], "6 - cast a healing spell (uses ", kHealingSpellCost, " magic points)"},
    // What it restores, as its answer and the explanation say.
    {kPotionLine, "Your Hit Points increase by ", kPotionHealing, "."},
    {kHealingSpellLines[1], "", kHealingSpellHealing, " HP restored!"},
    {kExplanationLines[12], "Healing potion: use to restore ", kPotionHealing, " HP."},
}};

TEST(RuleTexts, EachStatesTheConstantThatTheRulesPlayBy) {
    for (const auto& stated : kStatedNumbers) {
        SCOPED_TRACE(std::string(stated.text));
        EXPECT_EQ(stated.text, std::string(stated.before) + std::to_string(stated.value) +
                                   std::string(stated.after));
    }
}

}  // namespace
}  // namespace mud
