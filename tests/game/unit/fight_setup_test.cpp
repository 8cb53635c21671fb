// Fight setup: the nine lines it writes, the difficulty table with every other
// number playing as Normal, and the enemy adjustments, over what a last fight left.
#include "fight/fight_setup.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "support/case_name.h"
#include "support/console_capture.h"
#include "support/game_state_printer.h"

namespace mud {
namespace {

using testing::ConsoleCapture;

constexpr std::string_view kSetupLines =
    "\n"
    "Welcome to your doom!\n"
    "\n"
    "Select difficulty level:\n"
    "1 - easy, 2 - normal, 3 - tough,\n"
    "4 - tougher, 5 - you've got to be kidding\n"
    "\n"
    "Choose an enemy to fight:\n"
    "1 - troll, 2 - goblin, 3 - magic-user, 4 - dragon\n";

struct LevelCase {
    const char* name;
    const char* typed;
    std::int16_t difficulty;  // as stored
    std::int16_t playerHp;
    std::int16_t playerMp;
    std::int16_t potions;
    // The enemy's starting health points against the troll, goblin, mage,
    // dragon, and an enemy number that names none.
    std::array<std::int16_t, 5> enemyHp;
};

constexpr auto kLevels = std::to_array<LevelCase>({
    {"Easy", "1", 1, 45, 16, 5, {30, 25, 35, 45, 30}},
    {"Normal", "2", 2, 30, 10, 2, {35, 30, 40, 50, 35}},
    {"Tough", "3", 3, 27, 9, 2, {45, 40, 50, 60, 45}},
    {"Tougher", "4", 4, 25, 7, 1, {55, 50, 60, 70, 55}},
    {"Kidding", "5", 5, 22, 5, 0, {60, 55, 65, 75, 60}},
    {"ZeroPlaysNormal", "0", 0, 30, 10, 2, {35, 30, 40, 50, 35}},
    {"SixPlaysNormal", "6", 6, 30, 10, 2, {35, 30, 40, 50, 35}},
    {"TwoFiftySevenPlaysNormal", "257", 257, 30, 10, 2, {35, 30, 40, 50, 35}},
    {"MinusOnePlaysNormal", "-1", -1, 30, 10, 2, {35, 30, 40, 50, 35}},
    {"HighestPlaysNormal", "32767", 32767, 30, 10, 2, {35, 30, 40, 50, 35}},
    {"WordPlaysNormal", "easy", 0, 30, 10, 2, {35, 30, 40, 50, 35}},
});

struct EnemyChoice {
    std::int16_t kind;
    std::size_t column;  // in LevelCase::enemyHp
};

constexpr auto kEnemies =
    std::to_array<EnemyChoice>({{1, 0}, {2, 1}, {3, 2}, {4, 3}, {0, 4}, {5, 4}, {-3, 4}});

// What a finished fight may leave behind; the setup must replace or keep each.
GameState stateAfterAFight() {
    GameState state;
    state.playerHp = 4;
    state.playerMp = 0;
    state.potions = 0;
    state.enemyHp = -20;
    state.enemyKind = 3;
    state.action = kActionAttack;
    state.menuChoice = 1;
    state.enemyRoll = 12;
    state.playerRoll = 34;
    state.playerDamage = 5;
    state.enemyDamage = 6;
    state.defending = 1;
    return state;
}

void PrintTo(const LevelCase& level, std::ostream* os) {
    *os << level.name;
}

class FightSetup : public ::testing::TestWithParam<LevelCase> {};

TEST_P(FightSetup, StartsFromTheTablesWhateverTheLastFightLeft) {
    const LevelCase& level = GetParam();
    for (const EnemyChoice enemy : kEnemies) {
        SCOPED_TRACE(::testing::Message() << "enemy " << enemy.kind);
        GameState state = stateAfterAFight();
        const ConsoleCapture console(std::string(level.typed) + "\n" + std::to_string(enemy.kind) +
                                     "\n");

        setUpFight(state);

        EXPECT_EQ(console.output(), kSetupLines);
        // The table's numbers over what the last fight left, and nothing else
        // touched: a defence never tested carries into this fight.
        GameState expected = stateAfterAFight();
        expected.difficulty = level.difficulty;
        expected.enemyKind = enemy.kind;
        expected.playerHp = level.playerHp;
        expected.playerMp = level.playerMp;
        expected.potions = level.potions;
        expected.enemyHp = level.enemyHp[enemy.column];
        expected.inFight = 1;
        EXPECT_EQ(state, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, FightSetup, ::testing::ValuesIn(kLevels),
                         mud::testing::CaseName{});

// The enemy prompt meets the end of input: the enemy number keeps its last value
// and the setup adjusts for it, starting the fight all the same.
TEST(FightSetupInput, EndOfInputAtTheEnemyPromptKeepsTheLastEnemy) {
    GameState state = stateAfterAFight();
    state.enemyKind = static_cast<std::int16_t>(EnemyKind::Dragon);
    const ConsoleCapture console("1");

    setUpFight(state);

    EXPECT_EQ(console.output(), kSetupLines);
    GameState expected = stateAfterAFight();
    expected.difficulty = 1;
    expected.enemyKind = 4;
    expected.playerHp = 45;
    expected.playerMp = 16;
    expected.potions = 5;
    expected.enemyHp = 45;
    expected.inFight = 1;
    EXPECT_EQ(state, expected);
}

}  // namespace
}  // namespace mud
