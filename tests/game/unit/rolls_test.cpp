// The percent and damage rolls: their ranges, and what reseeding from a
// whole-second clock makes of rolls within one second.
#include "fight/rolls.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <set>

#include "support/case_name.h"
#include "support/fixed_clock.h"

namespace mud {
namespace {

using testing::setClock;

constexpr std::time_t kSecondsTried = 20'000;

struct RollCase {
    const char* name;
    std::int16_t (*roll)();
    int lowest;
    int highest;
};

constexpr auto kRolls = std::to_array<RollCase>({
    {"Percent", rollPercent, 1, 100},
    {"PlayerDamage", rollPlayerDamage, 3, 7},
    {"TrollDamage", rollTrollDamage, 4, 7},
    {"GoblinDamage", rollGoblinDamage, 1, 6},
    {"MageDamage", rollMageDamage, 1, 4},
    {"DragonDamage", rollDragonDamage, 4, 8},
});

void PrintTo(const RollCase& roll, std::ostream* os) {
    *os << roll.name;
}

class RollRange : public ::testing::TestWithParam<RollCase> {};

// Over many seconds every value of the range comes up, and nothing outside it.
TEST_P(RollRange, GivesEveryValueOfItsRangeAndNothingElse) {
    const RollCase& c = GetParam();
    std::set<int> seen;
    for (std::time_t second = 1; second <= kSecondsTried; ++second) {
        setClock({second});
        reseedFromClock();
        // A damage roll always follows the percent roll of its attack.
        const int percent = rollPercent();
        const int value = c.roll == rollPercent ? percent : c.roll();
        ASSERT_GE(value, c.lowest) << "second " << second;
        ASSERT_LE(value, c.highest) << "second " << second;
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.highest - c.lowest + 1));
}

INSTANTIATE_TEST_SUITE_P(Table, RollRange, ::testing::ValuesIn(kRolls), mud::testing::CaseName{});

// Only the reseed reads the clock: the damage roll goes on with the sequence
// that the percent roll began.
TEST(Rolls, OnlyTheReseedReadsTheClock) {
    setClock({7});
    reseedFromClock();
    rollPercent();
    rollPlayerDamage();
    EXPECT_EQ(testing::clockReads(), 1);
}

struct SameSecondCase {
    const char* name;
    std::int16_t (*first)();
    std::int16_t (*second)();
    int difference;  // second minus first
};

// Each pair turns the same generator value into damage with the same modulus.
constexpr auto kSameSecond = std::to_array<SameSecondCase>({
    {"PlayerThenDragon", rollPlayerDamage, rollDragonDamage, 1},
    {"DragonThenPlayer", rollDragonDamage, rollPlayerDamage, -1},
    {"TrollThenMage", rollTrollDamage, rollMageDamage, -3},
    {"MageThenTroll", rollMageDamage, rollTrollDamage, 3},
});

void PrintTo(const SameSecondCase& pair, std::ostream* os) {
    *os << pair.name;
}

class SameSecond : public ::testing::TestWithParam<SameSecondCase> {};

// Two attacks within one second: the reseed starts the sequence again, so the
// percent rolls are equal and both damage rolls turn the same value into damage.
TEST_P(SameSecond, RepeatsThePercentRollAndTheDamageValue) {
    const SameSecondCase& c = GetParam();
    for (std::time_t second = 1; second <= 2'000; ++second) {
        setClock({second});
        reseedFromClock();
        const int firstPercent = rollPercent();
        const int firstDamage = c.first();
        reseedFromClock();
        const int secondPercent = rollPercent();
        const int secondDamage = c.second();
        ASSERT_EQ(secondPercent, firstPercent) << "second " << second;
        ASSERT_EQ(secondDamage - firstDamage, c.difference) << "second " << second;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SameSecond, ::testing::ValuesIn(kSameSecond),
                         mud::testing::CaseName{});

}  // namespace
}  // namespace mud
