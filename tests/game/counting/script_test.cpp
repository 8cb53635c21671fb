// The benchmark's scripted game plays the same whatever the rolls: every number
// is read at the prompt it was written for, so the game writes the same lines
// (only some numbers in them differ) on every second of the real clock. The
// counting tests and the benchmark's expected output rely on that.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "fight/enemy_turn.h"
#include "fight/player_turn.h"
#include "support/console_capture.h"
#include "support/fixed_clock.h"
#include "support/seconds.h"

namespace mud {
namespace {

constexpr int kTurns = 3000;

std::string generateScript(int turns) {
    const std::string command =
        std::string(MUD_BATTLE_SCRIPT_GENERATOR) + " " + std::to_string(turns);
    std::FILE* const pipe = ::popen(command.c_str(), "r");
    std::string script;
    if (pipe == nullptr) {
        return script;
    }
    std::array<char, 4096> buffer{};
    for (std::size_t got = 0; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        script.append(buffer.data(), got);
    }
    EXPECT_EQ(::pclose(pipe), 0);
    return script;
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++found;
    }
    return found;
}

// A transcript as it stays whatever the rolls: every number blanked out, and
// each line that tells how an attack or a strike went (hit or miss) made one.
std::string shape(std::string_view transcript) {
    std::string shaped;
    shaped.reserve(transcript.size());
    while (!transcript.empty()) {
        const auto end = transcript.find('\n');
        const auto line = transcript.substr(0, end);
        transcript.remove_prefix(end == std::string_view::npos ? transcript.size() : end + 1);
        bool strikeMissed = false;
        for (const auto& enemy : kEnemyProfiles) {
            strikeMissed = strikeMissed || line == enemy.missLine;
        }
        if (line.starts_with(kInflictedLabel) || line == kMissLine) {
            shaped += "(attack went)\n";
        } else if (line.starts_with(kSufferLabel) || strikeMissed) {
            shaped += "(strike went)\n";
        } else {
            bool inNumber = false;
            for (const char c : line) {
                const bool digit = c >= '0' && c <= '9';
                if (!digit) {
                    shaped.push_back(c);
                } else if (!inNumber) {
                    shaped.push_back('#');
                }
                inNumber = digit;
            }
            shaped.push_back('\n');
        }
    }
    return shaped;
}

// Reports the first line that differs: a transcript runs to many thousands
// of lines, too many for a diff of the whole.
void expectSameLines(std::string_view actual, std::string_view expected) {
    for (int line = 1; !actual.empty() || !expected.empty(); ++line) {
        const auto actualLine = actual.substr(0, actual.find('\n'));
        const auto expectedLine = expected.substr(0, expected.find('\n'));
        if (actualLine != expectedLine || actual.empty() != expected.empty()) {
            ADD_FAILURE() << "line " << line << " is \"" << actualLine << "\", expected \""
                          << expectedLine << "\"";
            return;
        }
        actual.remove_prefix(std::min(actual.size(), actualLine.size() + 1));
        expected.remove_prefix(std::min(expected.size(), expectedLine.size() + 1));
    }
}

// Seconds of the clock that give the rolls at their extremes, each for a
// whole session: every attack and strike hits for its most (damage key 59
// tops every damage roll), every one misses, and the rolls between that split
// the player from the enemies (the player hits below 90, the troll and the
// dragon below 85, the goblin below 92, the mage below 80).
struct ClockCase {
    const char* name;
    int percent;
    int damageKey;
};

constexpr std::array<ClockCase, 5> kClockCases{{
    {"everything hits hardest", 1, 59},
    {"everything misses", 100, 0},
    {"only the player and the goblin hit", 85, 59},
    {"only the goblin hits", 91, 59},
    {"all but the mage hit, softest", 80, 0},
}};

TEST(BenchScript, PlaysTheSameLinesWhateverTheRolls) {
    const std::string script = generateScript(kTurns);
    ASSERT_FALSE(script.empty());

    std::string firstShape;
    for (const ClockCase& clock : kClockCases) {
        SCOPED_TRACE(clock.name);
        testing::setClock({testing::secondFor({clock.percent, clock.damageKey})});
        const std::string transcript = testing::playSession(script);

        EXPECT_EQ(count(transcript, "Make your choice: \n"), static_cast<std::size_t>(kTurns));
        for (const auto& enemy : kEnemyProfiles) {
            EXPECT_EQ(count(transcript, enemy.deathLines[0]), 0U) << enemy.deathLines[0];
        }
        EXPECT_TRUE(transcript.ends_with("Perhaps I might find braver warriors elsewhere...\n"));
        if (firstShape.empty()) {
            firstShape = shape(transcript);
            EXPECT_GT(count(transcript, kVictoryLine), 0U);
        } else {
            expectSameLines(shape(transcript), firstShape);
        }
    }
}

}  // namespace
}  // namespace mud
