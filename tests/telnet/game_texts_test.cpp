// The game's texts are 7-bit, so no line it writes holds byte 255, which a
// telnet client would read as a command: the filter leaves the game's output
// alone because of this.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "fight/enemy_turn.h"
#include "fight/fight_setup.h"
#include "fight/player_turn.h"
#include "menu/info_screens.h"
#include "menu/main_loop.h"
#include "telnet/telnet_commands.h"

namespace mud {
namespace {

std::vector<std::string_view> everyText() {
    std::vector<std::string_view> texts{
        kFarewellLine,
        kDoomGreeting,
        kPotionLine,
        kNoPotionsLine,
        kCurrentHpLabel,
        kCurrentMpLabel,
        kStatusHpLabel,
        kStatusMpLabel,
        kStatusPotionsLabel,
        kAttackLine,
        kInflictedLabel,
        kInflictedSuffix,
        kMissLine,
        kVictoryLine,
        kDefendLine,
        kDefendRestoredLine,
        kNotEnoughMpLine,
        kFireballRefusalHint,
        kHealingSpellRefusalHint,
        kStartingHpLabel,
        kStartingMpLabel,
        kStartingPotionsLabel,
        kSufferLabel,
        kSufferSuffix,
        telnet::kAreYouThereAnswer,
    };
    const auto add = [&texts](const auto& table) {
        texts.insert(texts.end(), table.begin(), table.end());
    };
    add(kMainMenu);
    add(kSituationLines);
    add(kExplanationLines);
    add(kDifficultyPrompt);
    add(kEnemyPrompt);
    add(kCombatMenu);
    add(kFireballLines);
    add(kHealingSpellLines);
    for (const EnemyProfile& enemy : kEnemyProfiles) {
        texts.push_back(enemy.attackLine);
        texts.push_back(enemy.missLine);
        add(enemy.deathLines);
    }
    return texts;
}

TEST(GameTexts, AreSevenBitSoNoneHoldsTheTelnetCommandByte) {
    for (const std::string_view text : everyText()) {
        for (const char c : text) {
            EXPECT_LT(static_cast<unsigned char>(c), 128U) << '"' << text << '"';
        }
    }
}

}  // namespace
}  // namespace mud
