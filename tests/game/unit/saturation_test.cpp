// Long whole sessions that drive the fight's numbers to the ends of their 16-bit
// fields the way a player would: they stick there instead of wrapping, so a player
// healed past the top stays alive and an enemy burnt past the bottom stays beaten.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "menu/game_state.h"
#include "support/console_capture.h"
#include "support/fixed_clock.h"
#include "support/seconds.h"

namespace mud {
namespace {

std::string repeated(std::string_view line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += line;
    }
    return text;
}

// A Normal fight against the goblin, every roll 95: each of his strikes and
// each sword attack misses, so only the player's own actions move the numbers.
std::string playAgainstAMissingGoblin(const std::string& turns, GameState& state) {
    testing::setClock({testing::secondFor({95, 0})});
    return testing::playSession("1\n2\n2\n" + turns, state);
}

constexpr std::string_view kGoblinDeath =
    "The horrid green beast cackles loudly and dances over your corpse.";

TEST(SaturationSession, HealthAndMagicStickAtTheTopAndThePlayerLives) {
    // 16400 defends add 65600 health points and 32800 magic points.
    GameState state;
    const std::string written =
        playAgainstAMissingGoblin(repeated("4\n", 16'400) + "1\n2\n0\n0\n", state);

    EXPECT_NE(written.find("\nYour Hit Points increase by 8.\ncurrent HP: 32767\n"),
              std::string::npos);
    EXPECT_NE(written.find("\nCurrent Health Points: 32767\nCurrent Magic Points: 32767\n"
                           "Healing Potions Remaining: 1\n"),
              std::string::npos);
    EXPECT_EQ(written.find(kGoblinDeath), std::string::npos);
    EXPECT_EQ(state.playerHp, 32767);
    EXPECT_EQ(state.playerMp, 32767);
    EXPECT_EQ(state.quitRequested, 1);
}

TEST(SaturationSession, EnemyBurntPastTheBottomStaysThereAndTheNextAttackWins) {
    // 11600 defends give the magic points for 2100 fireballs of 16, which take
    // the goblin's 30 health points 33600 down.
    GameState state;
    const std::string written = playAgainstAMissingGoblin(
        repeated("4\n", 11'600) + repeated("5\n", 2'100) + "3\n0\n", state);

    EXPECT_EQ(state.enemyHp, -32768);
    EXPECT_EQ(state.playerMp, 10 + 2 * 11'600 - 11 * 2'100);
    constexpr std::string_view kEnding =
        "You attack the enemy with your big ol' sword\n"
        "Oops!...you missed\n"
        "Congradulations! You won! You survive to fight another day!\n"
        "\n"
        "\n"
        "Welcome to Quennar's MUD battle simulator 1.1\n"
        "Please make a choice:\n"
        "1 - begin combat\n"
        "2 - check current status\n"
        "3 - please explain what the hell is going on here...?\n"
        "0 - exit program\n"
        "\n"
        "Perhaps I might find braver warriors elsewhere...\n";
    ASSERT_GE(written.size(), kEnding.size());
    EXPECT_EQ(written.substr(written.size() - kEnding.size()), kEnding);
    EXPECT_EQ(written.find(kGoblinDeath), std::string::npos);
}

}  // namespace
}  // namespace mud
