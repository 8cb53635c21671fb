// The game's texts are 7-bit, so no line it writes holds byte 255, which a
// telnet client would read as a command: the filter leaves the game's output
// alone because of this. Each fits a line of the console, which the
// connection sends whole. The texts are listed by name, and the list is held
// to every text the game's headers declare, so a new one cannot go unchecked.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "fight/enemy_turn.h"
#include "fight/fight_setup.h"
#include "fight/player_turn.h"
#include "menu/info_screens.h"
#include "menu/main_loop.h"
#include "served/game_record.h"
#include "served/game_reports.h"
#include "served/session_limits.h"
#include "served/telnet_commands.h"

namespace mud {
namespace {

// A text constant (or a text member of a table's rows) by its declared name.
struct ListedText {
    std::string name;
    std::vector<std::string_view> texts;
};

std::vector<std::string_view> all(std::string_view text) {
    return {text};
}

template <std::size_t Count>
std::vector<std::string_view> all(const std::array<std::string_view, Count>& lines) {
    return {lines.begin(), lines.end()};
}

template <typename Member>
std::vector<std::string_view> ofEveryEnemy(Member member) {
    std::vector<std::string_view> texts;
    for (const EnemyProfile& enemy : kEnemyProfiles) {
        const auto each = all(enemy.*member);
        texts.insert(texts.end(), each.begin(), each.end());
    }
    return texts;
}

std::vector<ListedText> gameTexts() {
    return {
        {"kMainMenu", all(kMainMenu)},
        {"kFarewellLine", all(kFarewellLine)},
        {"kStartingHpLabel", all(kStartingHpLabel)},
        {"kStartingMpLabel", all(kStartingMpLabel)},
        {"kStartingPotionsLabel", all(kStartingPotionsLabel)},
        {"kSituationLines", all(kSituationLines)},
        {"kExplanationLines", all(kExplanationLines)},
        {"kDoomGreeting", all(kDoomGreeting)},
        {"kDifficultyPrompt", all(kDifficultyPrompt)},
        {"kEnemyPrompt", all(kEnemyPrompt)},
        {"kCombatMenu", all(kCombatMenu)},
        {"kPotionLine", all(kPotionLine)},
        {"kNoPotionsLine", all(kNoPotionsLine)},
        {"kCurrentHpLabel", all(kCurrentHpLabel)},
        {"kCurrentMpLabel", all(kCurrentMpLabel)},
        {"kStatusHpLabel", all(kStatusHpLabel)},
        {"kStatusMpLabel", all(kStatusMpLabel)},
        {"kStatusPotionsLabel", all(kStatusPotionsLabel)},
        {"kAttackLine", all(kAttackLine)},
        {"kInflictedLabel", all(kInflictedLabel)},
        {"kInflictedSuffix", all(kInflictedSuffix)},
        {"kMissLine", all(kMissLine)},
        {"kVictoryLine", all(kVictoryLine)},
        {"kDefendLine", all(kDefendLine)},
        {"kDefendRestoredLine", all(kDefendRestoredLine)},
        {"kFireballLines", all(kFireballLines)},
        {"kHealingSpellLines", all(kHealingSpellLines)},
        {"kNotEnoughMpLine", all(kNotEnoughMpLine)},
        {"kFireballRefusalHint", all(kFireballRefusalHint)},
        {"kHealingSpellRefusalHint", all(kHealingSpellRefusalHint)},
        {"kSufferLabel", all(kSufferLabel)},
        {"kSufferSuffix", all(kSufferSuffix)},
        // The rows of kEnemyProfiles.
        {"attackLine", ofEveryEnemy(&EnemyProfile::attackLine)},
        {"missLine", ofEveryEnemy(&EnemyProfile::missLine)},
        {"deathLines", ofEveryEnemy(&EnemyProfile::deathLines)},
    };
}

// Every name that a header of the game (the console, the menus, the fight)
// declares a text or a table of texts by, with the header it stands in: a
// declaration that begins a line, so neither a parameter nor a function.
std::map<std::string, std::string> declaredTexts() {
    static const std::regex declaration(
        R"((?:^|\n)[ \t]*(?:(?:inline|static|constexpr|const)\s+)*)"
        R"((?:std::string_view|std::array<std::string_view,\s*\d+>)\s+(\w+)\s*[={;])");
    std::map<std::string, std::string> declared;
    for (const char* folder : {"console", "menu", "fight"}) {
        const std::filesystem::path path = std::filesystem::path(MUD_BATTLE_GAME_SOURCES) / folder;
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            if (entry.path().extension() != ".h") {
                continue;
            }
            std::ifstream file(entry.path());
            std::stringstream text;
            text << file.rdbuf();
            const std::string source = text.str();
            for (std::sregex_iterator match(source.begin(), source.end(), declaration), end;
                 match != end; ++match) {
                declared.emplace((*match)[1].str(), entry.path().string());
            }
        }
    }
    return declared;
}

TEST(GameTexts, EveryTextTheGameDeclaresIsListedHere) {
    const std::map<std::string, std::string> declared = declaredTexts();
    std::set<std::string> listed;
    for (const ListedText& text : gameTexts()) {
        listed.insert(text.name);
    }
    for (const auto& [name, header] : declared) {
        EXPECT_TRUE(listed.contains(name))
            << header << " declares the text " << name << ", which gameTexts() does not list";
    }
    for (const std::string& name : listed) {
        EXPECT_TRUE(declared.contains(name)) << name << " is listed, but no header under "
                                             << MUD_BATTLE_GAME_SOURCES << " declares it";
    }
}

TEST(GameTexts, AreSevenBitSoNoneHoldsTheTelnetCommandByte) {
    std::vector<ListedText> texts = gameTexts();
    // The served game's own answer and lines go to the player too.
    texts.push_back({"served::kAreYouThereAnswer", all(served::kAreYouThereAnswer)});
    texts.push_back(
        {"served::session_limits.h",
         {served::kIdleWarningOpening, served::kIdleWarningClosing, served::kIdleEndOpening,
          served::kIdleEndClosing, served::kRunEndOpening, served::kRunEndClosing,
          served::kIdleReasonOpening, served::kIdleReasonClosing, served::kRunReasonOpening,
          served::kRunReasonClosing}});
    texts.push_back({"served::game_reports.h",
                     {served::kPromptHpLabel, served::kPromptMpLabel, served::kPromptPotionsLabel,
                      served::kPromptEnd}});
    texts.push_back({"served::kRefusalLines", all(served::kRefusalLines)});
    for (const ListedText& listed : texts) {
        for (const std::string_view text : listed.texts) {
            for (const char c : text) {
                EXPECT_LT(static_cast<unsigned char>(c), 128U)
                    << listed.name << ": \"" << text << '"';
            }
        }
    }
}

// The served game's connection sends a line of the console in one write, so
// a line longer than the console's capacity would leave in two. Every text,
// and each label with its suffix, fits with the widest number ("-32768") and
// the line end beside it.
TEST(GameTexts, EachLineFitsTheConsolesLineCapacity) {
    constexpr std::size_t kWidestNumber = 6;
    std::vector<ListedText> texts = gameTexts();
    const std::array<std::string, 2> labelled{
        std::string(kInflictedLabel) + std::string(kInflictedSuffix),
        std::string(kSufferLabel) + std::string(kSufferSuffix)};
    texts.push_back({"labels with their suffixes", {labelled[0], labelled[1]}});
    for (const ListedText& listed : texts) {
        for (const std::string_view text : listed.texts) {
            EXPECT_LE(text.size() + kWidestNumber + 1, kLineCapacity)
                << listed.name << ": \"" << text << '"';
        }
    }
}

}  // namespace
}  // namespace mud
