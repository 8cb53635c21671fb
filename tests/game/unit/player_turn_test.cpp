// One turn of the player: each combat choice with its refusals and boundaries,
// the lines it writes, and what it leaves in the state for the fight loop.
#include "fight/player_turn.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>

#include "fight/enemy_turn.h"
#include "support/case_name.h"
#include "support/console_capture.h"
#include "support/fixed_clock.h"
#include "support/game_state_printer.h"
#include "support/seconds.h"

namespace mud {
namespace {

using testing::ConsoleCapture;
using testing::Rolls;

// Every turn opens with this; the read follows it, and an empty line follows the read.
constexpr std::string_view kCombatMenu =
    "\n"
    "\n"
    "Make your choice: \n"
    "1 - use a healing potion\n"
    "2 - check current status\n"
    "3 - attack the enemy\n"
    "4 - defend yourself and heal\n"
    "5 - cast a fireball spell (uses 11 magic points)\n"
    "6 - cast a healing spell (uses 5 magic points)\n"
    "0 - exit to initial menu\n"
    "\n";

// The fields a turn may touch, at the start of a Normal fight unless a case says otherwise.
struct Numbers {
    int playerHp = 30;
    int playerMp = 10;
    int potions = 2;
    int enemyHp = 35;
    int defending = 0;
    int playerRoll = 0;
    int playerDamage = 0;
};

constexpr Rolls kNoAttack{0, 0};

struct TurnCase {
    const char* name;
    std::string_view typed;
    Rolls rolls;  // the attack's, read from the clock once; kNoAttack where none is made
    Numbers before;
    std::string_view lines;  // written after the combat menu and the read
    Numbers after;
    int action;  // left for the fight loop: 9 lets the enemy strike
    int inFight;
};

// Player damage is 3 + damageKey % 5.
constexpr auto kTurns = std::to_array<TurnCase>({
    {"PotionDrunk",
     "1",
     kNoAttack,
     {},
     "\nYour Hit Points increase by 8.\ncurrent HP: 38\n\n",
     {.playerHp = 38, .potions = 1},
     9,
     1},
    {"LastPotionDrunk",
     "1",
     kNoAttack,
     {.potions = 1},
     "\nYour Hit Points increase by 8.\ncurrent HP: 38\n\n",
     {.playerHp = 38, .potions = 0},
     9,
     1},
    {"NoPotionLeft",
     "1",
     kNoAttack,
     {.potions = 0},
     "\nYou have no potions left!\n\n",
     {.potions = 0},
     1,
     1},
    {"Status",
     "2",
     kNoAttack,
     {.playerHp = -5, .playerMp = 0, .potions = 0},
     "\nCurrent Health Points: -5\nCurrent Magic Points: 0\nHealing Potions Remaining: 0\n\n",
     {.playerHp = -5, .playerMp = 0, .potions = 0},
     2,
     1},
    {"AttackHitsAtRoll89",
     "3",
     {89, 4},
     {},
     "\nYou attack the enemy with your big ol' sword\n"
     "You have inflicted 7 points of damage to the enemy\n\n",
     {.enemyHp = 28, .playerRoll = 89, .playerDamage = 7},
     9,
     1},
    {"AttackMissesAtRoll90",
     "3",
     {90, 4},
     {.playerDamage = 6},
     "\nYou attack the enemy with your big ol' sword\nOops!...you missed\n\n",
     {.playerRoll = 90, .playerDamage = 6},
     9,
     1},
    {"AttackHitsAtRoll1",
     "3",
     {1, 0},
     {},
     "\nYou attack the enemy with your big ol' sword\n"
     "You have inflicted 3 points of damage to the enemy\n\n",
     {.enemyHp = 32, .playerRoll = 1, .playerDamage = 3},
     9,
     1},
    {"AttackMissesAtRoll100",
     "3",
     {100, 0},
     {},
     "\nYou attack the enemy with your big ol' sword\nOops!...you missed\n\n",
     {.playerRoll = 100},
     9,
     1},
    {"HitToExactlyZeroWins",
     "3",
     {50, 4},
     {.enemyHp = 7},
     "\nYou attack the enemy with your big ol' sword\n"
     "You have inflicted 7 points of damage to the enemy\n"
     "Congradulations! You won! You survive to fight another day!\n\n",
     {.enemyHp = 0, .playerRoll = 50, .playerDamage = 7},
     0,
     0},
    {"HitToOneFightsOn",
     "3",
     {50, 4},
     {.enemyHp = 8},
     "\nYou attack the enemy with your big ol' sword\n"
     "You have inflicted 7 points of damage to the enemy\n\n",
     {.enemyHp = 1, .playerRoll = 50, .playerDamage = 7},
     9,
     1},
    {"MissAfterFireballsWins",
     "3",
     {95, 0},
     {.enemyHp = -2},
     "\nYou attack the enemy with your big ol' sword\nOops!...you missed\n"
     "Congradulations! You won! You survive to fight another day!\n\n",
     {.enemyHp = -2, .playerRoll = 95},
     0,
     0},
    {"MissWithEnemyAtZeroWins",
     "3",
     {95, 0},
     {.enemyHp = 0},
     "\nYou attack the enemy with your big ol' sword\nOops!...you missed\n"
     "Congradulations! You won! You survive to fight another day!\n\n",
     {.enemyHp = 0, .playerRoll = 95},
     0,
     0},
    {"Defend",
     "4",
     kNoAttack,
     {},
     "\nYou concentrate on defense...\n"
     "You have restored a little bit of health and magic energy!\n"
     "current HP: 34\ncurrent MP: 12\n\n",
     {.playerHp = 34, .playerMp = 12, .defending = 1},
     9,
     1},
    {"DefendWhileDefending",
     "4",
     kNoAttack,
     {.playerHp = 50, .playerMp = 0, .defending = 1},
     "\nYou concentrate on defense...\n"
     "You have restored a little bit of health and magic energy!\n"
     "current HP: 54\ncurrent MP: 2\n\n",
     {.playerHp = 54, .playerMp = 2, .defending = 1},
     9,
     1},
    {"FireballWithElevenMp",
     "5",
     kNoAttack,
     {.playerMp = 11},
     "\n\nYou hurl a flaming ball of death at the enemy and inflict massive damage.\n"
     "He wastes a turn putting out the flames. You may go again ^_^\n\n",
     {.playerMp = 0, .enemyHp = 19},
     5,
     1},
    {"FireballRefusedWithTenMp",
     "5",
     kNoAttack,
     {.playerMp = 10},
     "\n\nYou don't have enough MP to do that.\nTry resting to restore some MP first.\n\n",
     {.playerMp = 10},
     5,
     1},
    {"FireballToZeroDoesNotWin",
     "5",
     kNoAttack,
     {.playerMp = 30, .enemyHp = 16},
     "\n\nYou hurl a flaming ball of death at the enemy and inflict massive damage.\n"
     "He wastes a turn putting out the flames. You may go again ^_^\n\n",
     {.playerMp = 19, .enemyHp = 0},
     5,
     1},
    {"HealingSpellWithFiveMp",
     "6",
     kNoAttack,
     {.playerMp = 5},
     "\nYou feel some of your strength return.\n11 HP restored!\ncurrent HP: 41\n\n",
     {.playerHp = 41, .playerMp = 0},
     9,
     1},
    {"HealingSpellRefusedWithFourMp",
     "6",
     kNoAttack,
     {.playerMp = 4},
     "\nYou don't have enough MP to do that.\n"
     "Try resting/defending to restore some MP first.\n\n",
     {.playerMp = 4},
     6,
     1},
    {"LeaveTheFight", "0", kNoAttack, {.enemyHp = 3}, "\n", {.enemyHp = 3}, 0, 0},
    // A number that is no choice reads one more, unprompted, and performs nothing.
    {"SevenThenNineLetsTheEnemyStrike", "7 9", kNoAttack, {}, "\n", {}, 9, 1},
    {"NineThenThreeDoesNotAttack", "9 3", kNoAttack, {}, "\n", {}, 3, 1},
    {"TenThenZeroDoesNotLeave", "10 0", kNoAttack, {}, "\n", {}, 0, 1},
    {"MinusOneThenFiveCastsNothing",
     "-1 5",
     kNoAttack,
     {.playerMp = 11},
     "\n",
     {.playerMp = 11},
     5,
     1},
    // The read at the menu meets the end of input and keeps the marker stored
    // before it, a number that is no choice; the second read then gives 0.
    {"EndOfInputAtTheMenu", "", kNoAttack, {}, "\n", {}, 0, 1},
});

void setUp(GameState& state, const Numbers& numbers) {
    state.playerHp = static_cast<std::int16_t>(numbers.playerHp);
    state.playerMp = static_cast<std::int16_t>(numbers.playerMp);
    state.potions = static_cast<std::int16_t>(numbers.potions);
    state.enemyHp = static_cast<std::int16_t>(numbers.enemyHp);
    state.defending = static_cast<std::int16_t>(numbers.defending);
    state.playerRoll = static_cast<std::int16_t>(numbers.playerRoll);
    state.playerDamage = static_cast<std::int16_t>(numbers.playerDamage);
}

// A Troll fight under way, its last choice an attack, were the turn's choice
// not read into `action`; then the case's numbers.
GameState fightUnderWay(const Numbers& numbers) {
    GameState state;
    state.inFight = 1;
    state.enemyKind = static_cast<std::int16_t>(EnemyKind::Troll);
    state.action = kActionAttack;
    setUp(state, numbers);
    return state;
}

void PrintTo(const TurnCase& turn, std::ostream* os) {
    *os << turn.name;
}

class PlayerTurn : public ::testing::TestWithParam<TurnCase> {};

TEST_P(PlayerTurn, WritesItsLinesAndLeavesTheStateForTheFightLoop) {
    const TurnCase& c = GetParam();
    const bool attacks = c.rolls.percent != kNoAttack.percent;
    testing::setClock({attacks ? testing::secondFor(c.rolls) : std::time_t{1}});
    GameState state = fightUnderWay(c.before);
    ConsoleCapture console(c.typed);

    runPlayerTurn(state);

    EXPECT_EQ(console.output(), std::string(kCombatMenu) + "\n" + std::string(c.lines));
    // The case's numbers and what the fight loop reads; every other field,
    // the enemy's kind among them, as it was.
    GameState expected = fightUnderWay(c.after);
    expected.action = static_cast<std::int16_t>(c.action);
    expected.inFight = static_cast<std::int16_t>(c.inFight);
    EXPECT_EQ(state, expected);
    EXPECT_EQ(testing::clockReads(), attacks ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Choices, PlayerTurn, ::testing::ValuesIn(kTurns),
                         mud::testing::CaseName{});

// Results stick at the ends of the 16-bit range instead of wrapping to the other sign.
constexpr auto kSaturating = std::to_array<TurnCase>({
    {"PotionAtTheTop",
     "1",
     kNoAttack,
     {.playerHp = 32767},
     "\nYour Hit Points increase by 8.\ncurrent HP: 32767\n\n",
     {.playerHp = 32767, .potions = 1},
     9,
     1},
    {"HealingSpellPastTheTop",
     "6",
     kNoAttack,
     {.playerHp = 32760, .playerMp = 5},
     "\nYou feel some of your strength return.\n11 HP restored!\ncurrent HP: 32767\n\n",
     {.playerHp = 32767, .playerMp = 0},
     9,
     1},
    {"DefendPastTheTop",
     "4",
     kNoAttack,
     {.playerHp = 32765, .playerMp = 32766},
     "\nYou concentrate on defense...\n"
     "You have restored a little bit of health and magic energy!\n"
     "current HP: 32767\ncurrent MP: 32767\n\n",
     {.playerHp = 32767, .playerMp = 32767, .defending = 1},
     9,
     1},
    {"FireballPastTheBottom",
     "5",
     kNoAttack,
     {.playerMp = 11, .enemyHp = -32760},
     "\n\nYou hurl a flaming ball of death at the enemy and inflict massive damage.\n"
     "He wastes a turn putting out the flames. You may go again ^_^\n\n",
     {.playerMp = 0, .enemyHp = -32768},
     5,
     1},
    {"HitAtTheBottomWins",
     "3",
     {50, 4},
     {.enemyHp = -32768},
     "\nYou attack the enemy with your big ol' sword\n"
     "You have inflicted 7 points of damage to the enemy\n"
     "Congradulations! You won! You survive to fight another day!\n\n",
     {.enemyHp = -32768, .playerRoll = 50, .playerDamage = 7},
     0,
     0},
});

INSTANTIATE_TEST_SUITE_P(Saturation, PlayerTurn, ::testing::ValuesIn(kSaturating),
                         mud::testing::CaseName{});

// A player healed to the top is alive: the death check after the turn lets the fight go on.
TEST(PlayerTurnSaturation, PlayerHealedToTheTopSurvivesTheDeathCheck) {
    GameState state;
    state.inFight = 1;
    state.enemyKind = static_cast<std::int16_t>(EnemyKind::Goblin);
    state.playerHp = 32767;
    ConsoleCapture console("1");
    runPlayerTurn(state);
    checkPlayerDeath(state);
    EXPECT_EQ(state.playerHp, 32767);
    EXPECT_EQ(state.inFight, 1);
    EXPECT_EQ(console.output().find("corpse"), std::string::npos);
}

// All attacks within one clock second take the same percent roll and damage.
TEST(PlayerTurnClock, AttacksWithinOneSecondRepeatTheirRolls) {
    testing::setClock({testing::secondFor({40, 2})});
    GameState state;
    state.inFight = 1;
    ConsoleCapture console("3 3");
    runPlayerTurn(state);
    const auto firstRoll = state.playerRoll;
    const auto firstDamage = state.playerDamage;
    state.playerRoll = 0;
    state.playerDamage = 0;
    runPlayerTurn(state);
    EXPECT_EQ(firstRoll, 40);
    EXPECT_EQ(state.playerRoll, 40);
    EXPECT_EQ(firstDamage, 5);
    EXPECT_EQ(state.playerDamage, 5);
    EXPECT_EQ(state.enemyHp, 25);
}

}  // namespace
}  // namespace mud
