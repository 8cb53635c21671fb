// The percent and damage rolls: their ranges, the sword's and each row of the
// enemy table as the game reads it, and what reseeding from a whole-second
// clock makes of rolls within one second.
#include "fight/rolls.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <set>

#include "fight/enemy_turn.h"
#include "support/case_name.h"
#include "support/fixed_clock.h"

namespace mud {
namespace {

using testing::setClock;

constexpr std::time_t kSecondsTried = 20'000;

// Whose damage a case rolls: the player's sword, or an enemy kind.
constexpr std::int16_t kSword = 0;

// The range the game rolls for `whose` damage: the sword's, or the enemy's
// row of the enemy table, found as the enemy's turn finds it; nullptr for a
// kind with no row.
const DamageRange* damageOf(std::int16_t whose) {
    if (whose == kSword) {
        return &kPlayerDamage;
    }
    const EnemyProfile* const enemy = profileFor(whose);
    return enemy == nullptr ? nullptr : &enemy->damageRoll;
}

// Over many seconds a roll made, as in the game, after the percent roll of
// its attack gives every value from `lowest` to `highest`, and nothing else;
// `roll` is null for the percent roll itself.
void expectEveryValueAndNothingElse(const DamageRange* roll, int lowest, int highest) {
    std::set<int> seen;
    for (std::time_t second = 1; second <= kSecondsTried; ++second) {
        setClock({second});
        reseedFromClock();
        const int percent = rollPercent();
        const int value = roll == nullptr ? percent : rollDamage(*roll);
        ASSERT_GE(value, lowest) << "second " << second;
        ASSERT_LE(value, highest) << "second " << second;
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(highest - lowest + 1));
}

TEST(RollRange, PercentGivesOneToAHundred) {
    expectEveryValueAndNothingElse(nullptr, 1, 100);
}

struct DamageCase {
    const char* name;
    std::int16_t whose;
    int lowest;
    int highest;
};

constexpr auto kDamage = std::to_array<DamageCase>({
    {"Sword", kSword, 3, 7},
    {"Troll", static_cast<std::int16_t>(EnemyKind::Troll), 4, 7},
    {"Goblin", static_cast<std::int16_t>(EnemyKind::Goblin), 1, 6},
    {"Mage", static_cast<std::int16_t>(EnemyKind::Mage), 1, 4},
    {"Dragon", static_cast<std::int16_t>(EnemyKind::Dragon), 4, 8},
});
// A row added to the enemy table fails here until its range has a case.
static_assert(kDamage.size() == kEnemyProfiles.size() + 1);

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class DamageRoll : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamageRoll, GivesEveryValueOfItsRangeAndNothingElse) {
    const DamageCase& c = GetParam();
    const DamageRange* const range = damageOf(c.whose);
    ASSERT_NE(range, nullptr) << "no row in the enemy table";
    EXPECT_EQ(range->lowest, c.lowest);
    EXPECT_EQ(range->highest, c.highest);
    expectEveryValueAndNothingElse(range, c.lowest, c.highest);
}

INSTANTIATE_TEST_SUITE_P(Table, DamageRoll, ::testing::ValuesIn(kDamage), mud::testing::CaseName{});

// Only the reseed reads the clock: the damage roll goes on with the sequence
// that the percent roll began.
TEST(Rolls, OnlyTheReseedReadsTheClock) {
    setClock({7});
    reseedFromClock();
    rollPercent();
    rollDamage(kPlayerDamage);
    EXPECT_EQ(testing::clockReads(), 1);
}

struct SameSecondCase {
    const char* name;
    std::int16_t first;   // whose damage is rolled first
    std::int16_t second;  // and whose after it, within the same second
    int difference;       // second minus first
};

// Each pair turns the same generator value into damage with the same modulus.
constexpr auto kSameSecond = std::to_array<SameSecondCase>({
    {"SwordThenDragon", kSword, static_cast<std::int16_t>(EnemyKind::Dragon), 1},
    {"DragonThenSword", static_cast<std::int16_t>(EnemyKind::Dragon), kSword, -1},
    {"TrollThenMage", static_cast<std::int16_t>(EnemyKind::Troll),
     static_cast<std::int16_t>(EnemyKind::Mage), -3},
    {"MageThenTroll", static_cast<std::int16_t>(EnemyKind::Mage),
     static_cast<std::int16_t>(EnemyKind::Troll), 3},
});

void PrintTo(const SameSecondCase& pair, std::ostream* os) {
    *os << pair.name;
}

class SameSecond : public ::testing::TestWithParam<SameSecondCase> {};

// Two attacks within one second: the reseed starts the sequence again, so the
// percent rolls are equal and both damage rolls turn the same value into damage.
TEST_P(SameSecond, RepeatsThePercentRollAndTheDamageValue) {
    const SameSecondCase& c = GetParam();
    const DamageRange* const first = damageOf(c.first);
    const DamageRange* const second = damageOf(c.second);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (std::time_t at = 1; at <= 2'000; ++at) {
        setClock({at});
        reseedFromClock();
        const int firstPercent = rollPercent();
        const int firstDamage = rollDamage(*first);
        reseedFromClock();
        const int secondPercent = rollPercent();
        const int secondDamage = rollDamage(*second);
        ASSERT_EQ(secondPercent, firstPercent) << "second " << at;
        ASSERT_EQ(secondDamage - firstDamage, c.difference) << "second " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SameSecond, ::testing::ValuesIn(kSameSecond),
                         mud::testing::CaseName{});

}  // namespace
}  // namespace mud
