// The enemy's strike and the death check: each enemy's lines, its hit limit at
// the boundary, halving for a defending player, and enemy numbers that name no enemy.
#include "fight/enemy_turn.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>

#include "support/case_name.h"
#include "support/console_capture.h"
#include "support/fixed_clock.h"
#include "support/seconds.h"

namespace mud {
namespace {

using testing::ConsoleCapture;
using testing::Rolls;

constexpr std::string_view kTrollAttack = "\nThe troll swipes at you with its jagged claws!\n";
constexpr std::string_view kGoblinAttack = "\nThe goblin tries to bash your skull in!\n";
constexpr std::string_view kMageAttack =
    "\nThe mage tries to whack you upside the head with his staff!\n";
constexpr std::string_view kDragonAttack = "\nThe dragon slashes at you with its massive talons!\n";

// Left in the state before each strike, to show what a strike leaves alone.
constexpr int kEarlierRoll = 77;
// Lies above any damage a strike in the table deals, so 99 afterwards can only be the old value.
constexpr int kEarlierDamage = 99;

// One strike against a player with 30 health points. Pairs of rows on either side of a limit fix
// it exactly: the troll hits at 84 and misses at 85, the goblin at 91 and 92, the mage at 79 and
// 80, the dragon at 84 and 85.
struct StrikeCase {
    const char* name;
    int enemyKind;
    // The percent roll, which decides whether the blow hits, then the damage key. For the troll
    // {84, 3} hits for 4 + 3 % 4 = 7 and leaves 30 - 7 = 23.
    Rolls rolls;
    int defending;
    std::string_view attackLine;  // empty where the enemy does not strike
    std::string_view outcomeLine;
    int enemyDamage;  // after halving
    int playerHp;     // from 30
    // A defence of 1 drops to 0 only when a hit lands; a miss or an enemy number without an enemy
    // leaves it at 1.
    int defendingAfter;
};

// Damage: troll 4 + key % 4, goblin 1 + key % 6, mage 1 + key % 4, dragon 4 + key % 5.
constexpr auto kStrikes = std::to_array<StrikeCase>({
    {"TrollHitsAt84", 1, {84, 3}, 0, kTrollAttack, "You suffer 7 points of damage\n", 7, 23, 0},
    {"TrollHitsAt1", 1, {1, 0}, 0, kTrollAttack, "You suffer 4 points of damage\n", 4, 26, 0},
    {"TrollMissesAt85",
     1,
     {85, 3},
     0,
     kTrollAttack,
     "You lucked out! The troll just barely missed you!\n",
     kEarlierDamage,
     30,
     0},
    {"TrollMissesAt100",
     1,
     {100, 3},
     0,
     kTrollAttack,
     "You lucked out! The troll just barely missed you!\n",
     kEarlierDamage,
     30,
     0},
    {"GoblinHitsAt91", 2, {91, 5}, 0, kGoblinAttack, "You suffer 6 points of damage\n", 6, 24, 0},
    {"GoblinMissesAt92",
     2,
     {92, 5},
     0,
     kGoblinAttack,
     "Looks like that goblin is as blind as he is ugly...\n",
     kEarlierDamage,
     30,
     0},
    {"MageHitsAt79", 3, {79, 3}, 0, kMageAttack, "You suffer 4 points of damage\n", 4, 26, 0},
    {"MageMissesAt80",
     3,
     {80, 3},
     0,
     kMageAttack,
     "Not even close! Maybe he should stick to his books...\n",
     kEarlierDamage,
     30,
     0},
    {"DragonHitsAt84", 4, {84, 4}, 0, kDragonAttack, "You suffer 8 points of damage\n", 8, 22, 0},
    {"DragonMissesAt85",
     4,
     {85, 4},
     0,
     kDragonAttack,
     "You lucked out! The dragon just barely missed you!\n",
     kEarlierDamage,
     30,
     0},
    // A defending player takes half, rounded down, and the defence is used up.
    {"MageOneHalvedToZero",
     3,
     {50, 0},
     1,
     kMageAttack,
     "You suffer 0 points of damage\n",
     0,
     30,
     0},
    {"GoblinFiveHalvedToTwo",
     2,
     {50, 4},
     1,
     kGoblinAttack,
     "You suffer 2 points of damage\n",
     2,
     28,
     0},
    {"TrollSevenHalvedToThree",
     1,
     {50, 3},
     1,
     kTrollAttack,
     "You suffer 3 points of damage\n",
     3,
     27,
     0},
    {"DragonEightHalvedToFour",
     4,
     {50, 4},
     1,
     kDragonAttack,
     "You suffer 4 points of damage\n",
     4,
     26,
     0},
    {"DefenceSurvivesAMiss",
     1,
     {85, 3},
     1,
     kTrollAttack,
     "You lucked out! The troll just barely missed you!\n",
     kEarlierDamage,
     30,
     1},
    // An enemy number that names no enemy never strikes and rolls nothing.
    {"KindZeroNeverStrikes", 0, {1, 3}, 1, "", "", kEarlierDamage, 30, 1},
    {"KindFiveNeverStrikes", 5, {1, 3}, 0, "", "", kEarlierDamage, 30, 0},
    {"KindMinusThreeNeverStrikes", -3, {1, 3}, 0, "", "", kEarlierDamage, 30, 0},
});

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StrikeCase; without it a failing case would be shown as raw bytes.
void PrintTo(const StrikeCase& strike, std::ostream* os) {
    *os << strike.name;
}

class EnemyStrike : public ::testing::TestWithParam<StrikeCase> {};

TEST_P(EnemyStrike, WritesItsLinesAndTakesTheDamage) {
    const StrikeCase& c = GetParam();
    // An empty attack line marks the rows whose enemy number matches no enemy; the expectations on
    // the roll and the clock depend on it.
    const bool strikes = !c.attackLine.empty();
    // The rolls follow from the clock's second, so the clock is set to a second that yields this
    // row's pair before the strike reads it.
    testing::setClock({testing::secondFor(c.rolls)});
    GameState state;
    state.inFight = 1;
    state.action = kActionEnemyTurn;
    state.enemyKind = static_cast<std::int16_t>(c.enemyKind);
    state.playerHp = 30;
    state.defending = static_cast<std::int16_t>(c.defending);
    state.enemyRoll = kEarlierRoll;
    state.enemyDamage = kEarlierDamage;
    const ConsoleCapture console;

    runEnemyTurn(state);

    EXPECT_EQ(console.output(), std::string(c.attackLine) + std::string(c.outcomeLine));
    EXPECT_EQ(state.enemyDamage, c.enemyDamage);
    EXPECT_EQ(state.playerHp, c.playerHp);
    EXPECT_EQ(state.defending, c.defendingAfter);
    // The roll is stored on a miss as well, so 85 is expected there although the damage keeps its
    // earlier value.
    EXPECT_EQ(state.enemyRoll, strikes ? c.rolls.percent : kEarlierRoll);
    // Both rolls of a strike come from a single clock read, and an enemy number without an enemy
    // must not read the clock at all.
    EXPECT_EQ(testing::clockReads(), strikes ? 1 : 0);
    // A strike neither ends the fight nor moves the action on; ending the fight is left to
    // checkPlayerDeath.
    EXPECT_EQ(state.inFight, 1);
    EXPECT_EQ(state.action, kActionEnemyTurn);
    EXPECT_EQ(state.enemyKind, c.enemyKind);
}

INSTANTIATE_TEST_SUITE_P(Table, EnemyStrike, ::testing::ValuesIn(kStrikes),
                         mud::testing::CaseName{});

// One call of checkPlayerDeath. The limit is 0: at 0 or below, enemies 1 to 4 end the fight with
// their lines, and at 1 nothing happens. With an enemy number outside 1 to 4 the fight goes on
// silently, even at 0 or -3.
struct DeathCase {
    const char* name;
    int enemyKind;
    int playerHp;
    std::string_view lines;
    int inFight;
};

constexpr auto kDeaths = std::to_array<DeathCase>({
    {"TrollAtZero", 1, 0,
     "You have perished. The troll will feast heartily on your bones tonight.\n", 0},
    {"GoblinBelowZero", 2, -3,
     "The horrid green beast cackles loudly and dances over your corpse.\n", 0},
    {"MageWritesTwoLines", 3, 0,
     "As your body evaporates into the aether,\n"
     "the mage chuckles quietly and mutters something about mind over matter...\n",
     0},
    {"DragonAtTheBottom", 4, -32768,
     "The dragon uses your femur as a toothpick as he leisurely consumes his snack.\n", 0},
    {"AliveAtOne", 4, 1, "", 1},
    {"KindZeroNeverKills", 0, 0, "", 1},
    {"KindFiveNeverKills", 5, -3, "", 1},
    {"KindMinusThreeNeverKills", -3, 0, "", 1},
});

void PrintTo(const DeathCase& death, std::ostream* os) {
    *os << death.name;
}

class DeathCheck : public ::testing::TestWithParam<DeathCase> {};

TEST_P(DeathCheck, EndsTheFightWithTheEnemysLinesOnlyWhenThePlayerHasFallen) {
    const DeathCase& c = GetParam();
    GameState state;
    state.inFight = 1;
    state.enemyKind = static_cast<std::int16_t>(c.enemyKind);
    state.playerHp = static_cast<std::int16_t>(c.playerHp);
    const ConsoleCapture console;

    checkPlayerDeath(state);

    EXPECT_EQ(console.output(), c.lines);
    EXPECT_EQ(state.inFight, c.inFight);
    // The health points are not raised to 0 on death, so -3 and -32768 stay as they are.
    EXPECT_EQ(state.playerHp, c.playerHp);
}

INSTANTIATE_TEST_SUITE_P(Table, DeathCheck, ::testing::ValuesIn(kDeaths), mud::testing::CaseName{});

// A strike and the death check that follows it in the same pass of the fight loop.
TEST(StrikeThenDeathCheck, AHitToExactlyZeroKillsAtOnceAndAHitToOneDoesNot) {
    // The troll's rolls {84, 3} deal 4 + 3 % 4 = 7 in both passes, which takes 7 to exactly 0 and
    // 8 to 1, the two sides of the death limit.
    for (const int playerHp : {7, 8}) {
        SCOPED_TRACE(playerHp);
        testing::setClock({testing::secondFor({84, 3})});
        GameState state;
        state.inFight = 1;
        state.enemyKind = static_cast<std::int16_t>(EnemyKind::Troll);
        state.playerHp = static_cast<std::int16_t>(playerHp);
        const ConsoleCapture console;

        // The strike must come first, since the check looks at the health points it leaves. The
        // other way round, a player with 7 would be found alive and then stand at 0 with the fight
        // still on.
        runEnemyTurn(state);
        checkPlayerDeath(state);

        const bool dies = playerHp == 7;
        EXPECT_EQ(state.playerHp, playerHp - 7);
        EXPECT_EQ(state.inFight, dies ? 0 : 1);
        EXPECT_EQ(console.output(),
                  std::string(kTrollAttack) + "You suffer 7 points of damage\n" +
                      (dies ? "You have perished. The troll will feast heartily on your bones "
                              "tonight.\n"
                            : ""));
    }
}

}  // namespace
}  // namespace mud
