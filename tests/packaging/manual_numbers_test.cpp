// The manual page restates the game's rule tables and constants, and the lines
// the served game tells a player at its limits; these cases read doc/mud-battle.6
// and fail when a number or a line there no longer matches the compiled one.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fight/enemy_turn.h"
#include "fight/fight_setup.h"
#include "fight/player_turn.h"
#include "fight/rolls.h"
#include "menu/game_state.h"
#include "menu/main_loop.h"
#include "served/game_reports.h"
#include "served/session_limits.h"

namespace mud {
namespace {

std::vector<std::string> manualLines() {
    std::ifstream manual(MUD_BATTLE_MANUAL);
    std::vector<std::string> lines;
    for (std::string line; std::getline(manual, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A minus sign or hyphen in the page's source is written \-.
std::string unescaped(std::string text) {
    for (auto at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) {
        text.erase(at, 1);
    }
    return text;
}

// The page's text as one line, so that a sentence split over source lines is
// found whole.
std::string manualText() {
    std::string text;
    for (const auto& line : manualLines()) {
        text += unescaped(line);
        text += ' ';
    }
    return text;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> result;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, '\t');) {
        result.push_back(unescaped(field));
    }
    return result;
}

// The row of the table under the heading `section` that begins with `number`
// and a tab, without that number and the name that follows it; empty if the
// page has no such row.
std::vector<std::string> tableRow(std::string_view section, std::size_t number) {
    const std::string heading = ".SS " + std::string(section);
    const std::string start = std::to_string(number) + '\t';
    bool inSection = false;
    for (const auto& line : manualLines()) {
        if (line.starts_with(".SS ") || line.starts_with(".SH ")) {
            inSection = line == heading;
        } else if (inSection && line.starts_with(start)) {
            auto row = fields(line);
            row.erase(row.begin(), row.begin() + 2);
            return row;
        }
    }
    return {};
}

std::string signedText(int value) {
    std::string text(value > 0 ? "+" : "");
    text += std::to_string(value);
    return text;
}

std::string rangeText(int lowest, int highest) {
    return std::to_string(lowest) + '-' + std::to_string(highest);
}

// Each row of the table under the heading `section` that begins with a
// number and a tab: that number and the name after it.
std::vector<std::pair<std::string, std::string>> numberedRows(std::string_view section) {
    const std::string heading = ".SS " + std::string(section);
    std::vector<std::pair<std::string, std::string>> rows;
    bool inSection = false;
    for (const auto& line : manualLines()) {
        if (line.starts_with(".SS ") || line.starts_with(".SH ")) {
            inSection = line == heading;
        } else if (inSection && !line.empty() && line[0] >= '0' && line[0] <= '9') {
            const auto row = fields(line);
            rows.emplace_back(row.at(0), row.size() > 1 ? row[1] : "");
        }
    }
    return rows;
}

// The "N - name" choices of a prompt's lines, in order.
template <std::size_t Count>
std::vector<std::pair<std::string, std::string>> promptChoices(
    const std::array<std::string_view, Count>& prompt) {
    std::string text;
    for (const auto line : prompt) {
        text.append(line).push_back(' ');
    }
    static const std::regex choice(R"((\d+) - ([^,]+?),? (?=\d+ - |$))");
    std::vector<std::pair<std::string, std::string>> choices;
    for (std::sregex_iterator match(text.begin(), text.end(), choice), end; match != end; ++match) {
        choices.emplace_back((*match)[1].str(), (*match)[2].str());
    }
    return choices;
}

// The page's tables have a row for every level and every enemy there is, and
// none more, each named as the prompt at the start of a fight names it.
TEST(ManualNumbers, TablesHoldEveryLevelAndEnemyByItsPromptName) {
    const auto levels = promptChoices(kDifficultyPrompt);
    const auto enemies = promptChoices(kEnemyPrompt);
    EXPECT_EQ(levels.size(), kDifficultyPresets.size());
    EXPECT_EQ(enemies.size(), kEnemyProfiles.size());
    EXPECT_EQ(numberedRows("Difficulty"), levels) << MUD_BATTLE_MANUAL;
    EXPECT_EQ(numberedRows("Enemies"), enemies) << MUD_BATTLE_MANUAL;
}

TEST(ManualNumbers, DifficultyTableRowsMatchThePresets) {
    for (std::size_t level = 1; level <= kDifficultyPresets.size(); ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const auto& preset = kDifficultyPresets.at(level - 1);
        const std::vector<std::string> expected{
            std::to_string(preset.playerHp), std::to_string(preset.playerMp),
            std::to_string(preset.potions), std::to_string(preset.enemyHp)};
        EXPECT_EQ(tableRow("Difficulty", level), expected);
    }
}

// Each row: the health points added, the rolls that hit, the damage.
TEST(ManualNumbers, EnemyTableRowsMatchTheProfiles) {
    for (std::size_t kind = 1; kind <= kEnemyProfiles.size(); ++kind) {
        SCOPED_TRACE("enemy " + std::to_string(kind));
        const auto& enemy = kEnemyProfiles.at(kind - 1);
        const int adjustment = kEnemyHpAdjustments.at(kind - 1);
        const std::vector<std::string> expected{
            adjustment == 0 ? "0" : signedText(adjustment), rangeText(1, enemy.hitLimit - 1),
            rangeText(enemy.damageRoll.lowest, enemy.damageRoll.highest)};
        EXPECT_EQ(tableRow("Enemies", kind), expected);
    }
}

TEST(ManualNumbers, EveryMenuLineIsAHeading) {
    const std::string text = manualText();
    std::vector<std::string_view> choices(kMainMenu.begin() + 2, kMainMenu.end());
    choices.insert(choices.end(), kCombatMenu.begin() + 1, kCombatMenu.end());
    for (const auto choice : choices) {
        EXPECT_NE(text.find(".B " + std::string(choice) + ' '), std::string::npos) << choice;
    }
}

TEST(ManualNumbers, ActionsStateTheRulesConstants) {
    const GameState start;
    const std::vector<std::string> sentences{
        "Before the first fight these are " + std::to_string(start.playerHp) + ", " +
            std::to_string(start.playerMp) + " and " + std::to_string(start.potions) + ";",
        signedText(kPotionHealing) + " HP and one potion less; uses a turn.",
        "A percent roll of 1 to " + std::to_string(kPlayerMissFrom - 1) + " hits for " +
            std::to_string(kPlayerDamage.lowest) + " to " + std::to_string(kPlayerDamage.highest) +
            " damage; " + std::to_string(kPlayerMissFrom) + " to 100 misses.",
        signedText(kDefendHealing) + " HP and " + signedText(kDefendMagic) + " MP,",
        "With " + std::to_string(kFireballCost) +
            " MP or more: " + std::to_string(kFireballDamage) + " damage to the enemy, for " +
            std::to_string(kFireballCost) + " MP.",
        "With " + std::to_string(kFireballCost - 1) + " or fewer it is refused.",
        "With " + std::to_string(kHealingSpellCost) +
            " MP or more: " + signedText(kHealingSpellHealing) + " HP, for " +
            std::to_string(kHealingSpellCost) + " MP; uses a turn.",
        "With " + std::to_string(kHealingSpellCost - 1) + " or fewer it is refused,",
    };
    const std::string text = manualText();
    for (const auto& sentence : sentences) {
        EXPECT_NE(text.find(sentence), std::string::npos) << sentence;
    }
}

// The served game's limits: the page quotes the lines a player is told, and
// the reasons after the farewell, as the served game puts them together for
// the service's limits as configured; it gives the units' options and their
// backstop as they are written, and the served game's own default.
TEST(ManualNumbers, LimitsLinesAreTheServedGames) {
    const served::SessionLimits service{MUD_BATTLE_IDLE_LIMIT * served::kSecond,
                                        MUD_BATTLE_RUN_LIMIT * served::kSecond};
    const std::string text = manualText();
    for (const auto event : {served::LimitEvent::IdleWarning, served::LimitEvent::IdleEnd,
                             served::LimitEvent::RunEnd}) {
        std::array<char, served::kLimitLineCapacity> room{};
        const std::string line{served::limitLine(event, service, room)};
        EXPECT_NE(text.find(line), std::string::npos) << line;
        const std::string reason{served::endReasonLine(event, service, room)};
        EXPECT_TRUE(reason.empty() || text.find(reason) != std::string::npos) << reason;
    }
    for (const std::string& setting :
         {"--idle-limit=" + std::to_string(MUD_BATTLE_IDLE_LIMIT),
          "--run-limit=" + std::to_string(MUD_BATTLE_RUN_LIMIT),
          std::string{"RuntimeMaxSec="} + MUD_BATTLE_RUNTIME_MAX,
          "Without the option, " + std::to_string(served::kDefaultIdleLimit / served::kSecond) +
              "."}) {
        EXPECT_NE(text.find(setting), std::string::npos) << setting;
    }
}

// The prompt and the vitals of the game's start, as the page shows them.
TEST(ManualNumbers, PromptAndVitalsAreTheServedGames) {
    const std::string text = manualText();
    const GameState start;
    const std::string prompt{served::vitalsPrompt(start).view()};
    EXPECT_NE(text.find(prompt), std::string::npos) << prompt;
    served::ReportedGame told;
    const served::DueReports due = served::takeDueReports(start, told);
    ASSERT_EQ(due.count, 1U);
    const std::string vitals{due.reports[0].view()};
    EXPECT_NE(text.find(vitals), std::string::npos) << vitals;
}

}  // namespace
}  // namespace mud
