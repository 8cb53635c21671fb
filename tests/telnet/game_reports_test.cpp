// The messages beside the game's text: which are due after a change of the
// game's record, what each holds, and their two frames.
#include "served/game_reports.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/case_name.h"

namespace mud::served {
namespace {

using namespace std::string_view_literals;

std::vector<std::string> reportsOf(const DueReports& due) {
    std::vector<std::string> texts;
    for (std::size_t n = 0; n < due.count; ++n) {
        texts.emplace_back(due.reports[n].view());
    }
    return texts;
}

// The numbers typed at a fight's two prompts.
struct Typed {
    std::int16_t difficulty;
    std::int16_t enemyKind;
};

GameState inFight(Typed typed) {
    GameState game;
    game.difficulty = typed.difficulty;
    game.enemyKind = typed.enemyKind;
    game.inFight = 1;
    return game;
}

// The player's numbers at a difficulty chosen, out of a fight.
struct Numbers {
    std::int16_t difficulty;
    std::int16_t hp;
    std::int16_t mp;
    std::int16_t potions;
};

GameState playerAt(Numbers numbers) {
    GameState game;
    game.difficulty = numbers.difficulty;
    game.playerHp = numbers.hp;
    game.playerMp = numbers.mp;
    game.potions = numbers.potions;
    return game;
}

// What the client was told of the starting record, out of a fight.
constexpr ReportedGame kToldTheStart{
    .vitalsTold = true, .hp = 30, .maxHp = 30, .mp = 10, .maxMp = 10, .potions = 2};
// The same in a fight.
constexpr ReportedGame kToldTheStartInAFight = [] {
    ReportedGame told = kToldTheStart;
    told.inFight = true;
    return told;
}();

struct ReportCase {
    const char* name;
    ReportedGame told;
    GameState game;
    std::vector<std::string> reports;
};

const std::vector<ReportCase> kReportCases = {
    {"FirstLookTellsTheVitals",
     {},
     {},
     {R"(Char.Vitals {"hp":30,"maxhp":30,"mp":10,"maxmp":10,"potions":2})"}},
    {"NothingChanged", kToldTheStart, {}, {}},
    {"HpChanged",
     kToldTheStart,
     [] {
         GameState game;
         game.playerHp = 24;
         return game;
     }(),
     {R"(Char.Vitals {"hp":24,"maxhp":30,"mp":10,"maxmp":10,"potions":2})"}},
    {"PotionsChanged",
     kToldTheStart,
     [] {
         GameState game;
         game.potions = 1;
         return game;
     }(),
     {R"(Char.Vitals {"hp":30,"maxhp":30,"mp":10,"maxmp":10,"potions":1})"}},
    {"EnemyHpIsNeverTold",
     kToldTheStart,
     [] {
         GameState game;
         game.enemyHp = 3;
         return game;
     }(),
     {}},
    {"FightBeginsNamedWithItsVitals",
     kToldTheStart,
     inFight({.difficulty = 1, .enemyKind = 2}),
     {R"(Char.Fight {"difficulty":"easy","enemy":"goblin"})",
      R"(Char.Vitals {"hp":30,"maxhp":45,"mp":10,"maxmp":16,"potions":2})"}},
    {"LastRowsOfBothTables",
     kToldTheStart,
     inFight({.difficulty = 5, .enemyKind = 3}),
     {R"(Char.Fight {"difficulty":"kidding","enemy":"magic-user"})",
      R"(Char.Vitals {"hp":30,"maxhp":22,"mp":10,"maxmp":5,"potions":2})"}},
    {"NumbersOutsideTheTablesAsNumbers",
     kToldTheStart,
     inFight({.difficulty = 0, .enemyKind = 5}),
     {R"(Char.Fight {"difficulty":0,"enemy":5})",
      R"(Char.Vitals {"hp":30,"maxhp":30,"mp":10,"maxmp":10,"potions":2})"}},
    {"NegativeNumbers",
     kToldTheStart,
     inFight({.difficulty = -32768, .enemyKind = -1}),
     {R"(Char.Fight {"difficulty":-32768,"enemy":-1})",
      R"(Char.Vitals {"hp":30,"maxhp":30,"mp":10,"maxmp":10,"potions":2})"}},
    {"FightGoesOn", kToldTheStartInAFight, inFight({.difficulty = 2, .enemyKind = 4}), {}},
    {"FightEnds", kToldTheStartInAFight, {}, {"Char.Fight {}"}},
    {"FightEndsWithVitalsChanged",
     {.vitalsTold = true,
      .inFight = true,
      .hp = 1,
      .maxHp = 30,
      .mp = 10,
      .maxMp = 10,
      .potions = 2},
     {},
     {"Char.Fight {}", R"(Char.Vitals {"hp":30,"maxhp":30,"mp":10,"maxmp":10,"potions":2})"}},
    // The scale is the chosen difficulty's start from the moment it is
    // chosen, when the setup gives the player those numbers.
    {"DifficultyChosen",
     kToldTheStart,
     playerAt({.difficulty = 4, .hp = 25, .mp = 7, .potions = 1}),
     {R"(Char.Vitals {"hp":25,"maxhp":25,"mp":7,"maxmp":7,"potions":1})"}},
    {"OnlyTheScaleChanged",
     {.vitalsTold = true, .hp = 27, .maxHp = 30, .mp = 9, .maxMp = 10, .potions = 2},
     playerAt({.difficulty = 3, .hp = 27, .mp = 9, .potions = 2}),
     {R"(Char.Vitals {"hp":27,"maxhp":27,"mp":9,"maxmp":9,"potions":2})"}},
    // A potion or a spell takes the numbers past the scale; it stays.
    {"AboveTheScale",
     {.vitalsTold = true, .hp = 45, .maxHp = 45, .mp = 16, .maxMp = 16, .potions = 5},
     playerAt({.difficulty = 1, .hp = 52, .mp = 16, .potions = 4}),
     {R"(Char.Vitals {"hp":52,"maxhp":45,"mp":16,"maxmp":16,"potions":4})"}},
    {"ExtremeNumbers",
     kToldTheStart,
     [] {
         GameState game;
         game.playerHp = -32768;
         game.playerMp = 32767;
         game.potions = -32768;
         return game;
     }(),
     {R"(Char.Vitals {"hp":-32768,"maxhp":30,"mp":32767,"maxmp":10,"potions":-32768})"}},
};

class DueReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(DueReport, IsWhatChangedSinceTheLastLook) {
    const ReportCase& c = GetParam();
    ReportedGame told = c.told;
    EXPECT_EQ(reportsOf(takeDueReports(c.game, told)), c.reports);
    // The client is now up to date: a second look finds nothing.
    EXPECT_TRUE(reportsOf(takeDueReports(c.game, told)).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DueReport, ::testing::ValuesIn(kReportCases),
                         mud::testing::CaseName{});

// Each field of the vitals is compared with its own last told value: one
// told wrong, the others right, calls for the vitals, and then it is right.
TEST(DueReport, EachFieldAloneCallsForTheVitals) {
    for (const VitalsField& field : kVitalsFields) {
        ReportedGame told = kToldTheStart;
        told.*field.told = static_cast<std::int16_t>(field.value(GameState{}) + 1);
        EXPECT_EQ(reportsOf(takeDueReports(GameState{}, told)),
                  std::vector<std::string>{
                      R"(Char.Vitals {"hp":30,"maxhp":30,"mp":10,"maxmp":10,"potions":2})"})
            << field.name;
        EXPECT_EQ(told.*field.told, field.value(GameState{})) << field.name;
    }
}

// The prompt, for the starting record and for numbers at their widest.
TEST(VitalsPrompt, ShowsThePlayersNumbersWithNoLineEnd) {
    EXPECT_EQ(vitalsPrompt(GameState{}).view(), "HP:30 MP:10 Potions:2> ");
    GameState game;
    game.playerHp = -32768;
    game.playerMp = 32767;
    game.potions = -5;
    game.enemyHp = 9;
    EXPECT_EQ(vitalsPrompt(game).view(), "HP:-32768 MP:32767 Potions:-5> ");
}

std::string framed(std::string_view report, bool telnet) {
    std::array<std::uint8_t, kFramedReportCapacity> frame{};
    const std::size_t size = telnet ? toTelnetFrame(report, frame) : toPlainFrame(report, frame);
    return {reinterpret_cast<const char*>(frame.data()), size};
}

TEST(ReportFrame, PlainIsALineOpenedByRecordSeparator) {
    EXPECT_EQ(framed("Char.Fight {}", false),
              "\x1e"
              "Char.Fight {}\n");
}

TEST(ReportFrame, TelnetIsAGmcpSubnegotiationWithIacDoubled) {
    EXPECT_EQ(framed("Char.Fight {}", true),
              "\xff\xfa\xc9"
              "Char.Fight {}\xff\xf0");
    EXPECT_EQ(framed("a\xff"
                     "b",
                     true),
              "\xff\xfa\xc9"
              "a\xff\xff"
              "b\xff\xf0");
}

TEST(ReportFrame, TheLongestFits) {
    const std::string longest(kReportCapacity, '\xff');
    EXPECT_EQ(framed(longest, true).size(), kFramedReportCapacity);
    EXPECT_EQ(framed(longest, false).size(), kReportCapacity + 2);
}

}  // namespace
}  // namespace mud::served
