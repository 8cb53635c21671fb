// Whole sessions played in process against golden transcripts: each NAME.in in
// tests/transcripts is typed at a fresh game, with the clock set to seconds that
// give the listed rolls, and everything written must equal NAME.out byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <ctime>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/console_capture.h"
#include "support/fixed_clock.h"
#include "support/seconds.h"

namespace mud {
namespace {

using testing::Rolls;

struct TranscriptCase {
    const char* name;  // the file names, without .in / .out
    // One entry per clock reading, in order: every sword attack and every enemy
    // strike reads the clock once, so the game must read it exactly this often.
    std::vector<Rolls> rolls;
};

// A miss, whoever strikes: the damage of a miss is never rolled.
constexpr Rolls kMiss{95, 0};

// Player damage is 3 + key % 5, troll 4 + key % 4, goblin 1 + key % 6, mage
// 1 + key % 4, dragon 4 + key % 5.
// clang-format off
const std::vector<TranscriptCase> kTranscripts = {
    {"exit_at_once", {}},
    {"empty_input", {}},
    {"word_at_first_prompt", {}},
    {"screens_on_one_line", {}},
    {"ignored_choices", {}},
    // 40000 reads as 32767 and fails the input: the rest of its line, the 0
    // included, is discarded.
    {"out_of_range_choice", {}},
    {"difficulty_table", {}},
    // Each fight is won by an attack that leaves the enemy at exactly 0 after a
    // last hit of 3, the enemy missing every strike.
    {"enemy_table",
     {{50, 3}, kMiss, {50, 0},                                              // goblin, Easy
      {50, 4}, kMiss, {50, 2}, kMiss, {50, 1}, kMiss, {50, 0},              // mage, Easy
      {50, 4}, kMiss, {50, 4}, kMiss, {50, 4}, kMiss, {50, 4}, kMiss,       // troll, Tough
      {50, 4}, kMiss, {50, 4}, kMiss, {50, 0},
      {50, 4}, kMiss, {50, 4}, kMiss, {50, 4}, kMiss, {50, 2}, kMiss, {50, 0},  // dragon, Easy
      {50, 4}, {50, 1}, {50, 0}}},  // enemy 5, Easy: never strikes
    {"every_action",
     {{90, 0},             // potion; the troll misses
      {84, 0},             // potion; the troll hits for 4
      {85, 0},             // healing spell; the troll misses
      {1, 3},              // healing spell; the troll hits for 7
      {50, 3},             // defend; the troll's 7 is halved to 3
      {89, 4}, {84, 1},    // the attack hits for 7 at 89; the troll for 5
      {90, 0}, {90, 0},    // the attack misses at 90, and so does the troll
      {100, 0}, {100, 0},  // the attack misses at 100, and so does the troll
      {1, 0}, {1, 0}}},    // the attack hits for 3 at 1; the troll for 4
    {"victory_by_hit",
     {{50, 3},   // after a fireball, the attack hits for 6
      {91, 5},   // the goblin hits for 6
      {1, 0}}},  // the attack hits for 3, leaving the goblin at 0
    {"victory_by_miss_after_fireballs",
     {{85, 0}, {99, 0}, {92, 0},  // three defends; the troll misses each time
      {84, 3},                    // after two fireballs, a potion; the troll's 7 is halved
      {95, 0}}},                  // the attack misses and wins
    // In the fights below the enemy strikes within the same second as the
    // attack before it, as it does in play, so both take the same rolls.
    {"troll_fight",
     {{85, 0}, {85, 0},   // the attack hits for 3 at 85; the troll misses
      {84, 3}, {84, 3},   // the attack hits for 6; the troll for 7
      {84, 3},            // defend; the troll's 7 is halved to 3
      {20, 3}, {20, 3},   // 6 and 7, three times: the player ends at -5
      {20, 3}, {20, 3},
      {20, 3}, {20, 3}}},
    {"goblin_fight",
     {{91, 5}, {91, 5},   // the attack misses at 91; the goblin hits for 6
      {92, 0}, {92, 0},   // both miss at 92
      {91, 5}, {91, 5},   // the goblin hits for 6 three times more: 1 left
      {91, 5}, {91, 5},
      {91, 5}, {91, 5},
      {91, 0}, {91, 0}}}, // the goblin hits for 1: exactly 0
    {"mage_fight",
     {{80, 0}, {80, 0},   // the attack hits for 3 at 80; the mage misses
      {79, 3}, {79, 3},   // 6 and 4, six times: the player ends at -2
      {79, 3}, {79, 3},
      {79, 3}, {79, 3},
      {79, 3}, {79, 3},
      {79, 3}, {79, 3},
      {79, 3}, {79, 3}}},
    {"dragon_fight",
     {{40, 4}, {40, 4},   // the attack hits for 7; the dragon for one more, 8
      {85, 0}, {85, 0},   // the attack hits for 3 at 85; the dragon misses
      {40, 4}, {40, 4},   // 7 and 8 again
      {1, 0}, {1, 0},     // 3 and 4
      {84, 4},            // defend; the dragon's 8 is halved to 4
      {84, 4}, {84, 4}}}, // 7 and 8: the player ends at -6
    {"halving_carries_over",
     {{80, 0},            // defend; the mage misses and the defence stands
      {50, 0}, {50, 0},   // next fight: the attack hits for 3; the mage's 1 is halved to 0
      {50, 0}, {50, 0}}}, // the mage's next 1 is not halved
    {"other_number_branch", {{84, 1}}},              // after 7 and 9 the troll hits for 5
    {"end_of_input_mid_fight", {{50, 2}, {50, 2}}},  // the attack hits for 5; the troll for 6
    {"word_at_combat_menu", {}},
};
// clang-format on

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.is_open()) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "  <no line end>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

struct DiffStep {
    char mark;  // ' ' in both, '-' expected only, '+' written only
    std::size_t expectedLine;
    const std::string* text;
};

// The steps from one text to the other along their longest common subsequence.
std::vector<DiffStep> diffSteps(const std::vector<std::string>& expected,
                                const std::vector<std::string>& actual) {
    const std::size_t rows = expected.size();
    const std::size_t columns = actual.size();
    std::vector<std::size_t> common((rows + 1) * (columns + 1), 0);
    const auto at = [columns, &common](std::size_t i, std::size_t j) -> std::size_t& {
        return common[i * (columns + 1) + j];
    };
    for (std::size_t i = rows; i-- > 0;) {
        for (std::size_t j = columns; j-- > 0;) {
            at(i, j) = expected[i] == actual[j] ? at(i + 1, j + 1) + 1
                                                : std::max(at(i + 1, j), at(i, j + 1));
        }
    }
    std::vector<DiffStep> steps;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < rows || j < columns) {
        if (i < rows && j < columns && expected[i] == actual[j]) {
            steps.push_back({' ', i, &expected[i]});
            ++i;
            ++j;
        } else if (i < rows && (j == columns || at(i + 1, j) >= at(i, j + 1))) {
            steps.push_back({'-', i, &expected[i]});
            ++i;
        } else {
            steps.push_back({'+', i, &actual[j]});
            ++j;
        }
    }
    return steps;
}

// A line diff, each line quoted so that leading and trailing blanks show, with
// three lines of context around each change.
std::string lineDiff(const std::string& expectedText, const std::string& actualText) {
    const auto expected = splitLines(expectedText);
    const auto actual = splitLines(actualText);
    const auto steps = diffSteps(expected, actual);

    constexpr std::size_t kContext = 3;
    std::vector<bool> shown(steps.size(), false);
    for (std::size_t k = 0; k < steps.size(); ++k) {
        if (steps[k].mark != ' ') {
            const std::size_t from = k >= kContext ? k - kContext : 0;
            const std::size_t to = std::min(steps.size(), k + kContext + 1);
            std::fill(shown.begin() + static_cast<std::ptrdiff_t>(from),
                      shown.begin() + static_cast<std::ptrdiff_t>(to), true);
        }
    }
    std::ostringstream diff;
    diff << "--- expected\n+++ written by the game\n";
    for (std::size_t k = 0; k < steps.size(); ++k) {
        if (!shown[k]) {
            continue;
        }
        if (k == 0 || !shown[k - 1]) {
            diff << "@@ expected line " << steps[k].expectedLine + 1 << " @@\n";
        }
        diff << steps[k].mark << " \"" << *steps[k].text << "\"\n";
    }
    return diff.str();
}

// The clock keeps giving its last second, so padding with it changes nothing.
void setClockFor(const std::vector<Rolls>& rolls) {
    constexpr std::size_t kClockCapacity = 64;
    ASSERT_LE(rolls.size(), kClockCapacity);
    std::array<std::time_t, kClockCapacity> seconds{};
    seconds.fill(rolls.empty() ? 1 : testing::secondFor(rolls.back()));
    std::transform(rolls.begin(), rolls.end(), seconds.begin(), testing::secondFor);
    [&seconds]<std::size_t... Index>(std::index_sequence<Index...>) {
        testing::setClock({seconds[Index]...});
    }
    (std::make_index_sequence<kClockCapacity>{});
}

void PrintTo(const TranscriptCase& session, std::ostream* os) {
    *os << session.name;
}

class Transcript : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(Transcript, SessionWritesExactlyTheExpectedLines) {
    const TranscriptCase& session = GetParam();
    const std::string base = std::string(MUD_TRANSCRIPT_DIR) + "/" + session.name;
    const std::string typed = readFile(base + ".in");
    const std::string expected = readFile(base + ".out");
    setClockFor(session.rolls);

    const std::string written = testing::playSession(typed);

    if (written != expected) {
        ADD_FAILURE() << session.name << ".out differs:\n" << lineDiff(expected, written);
    }
    EXPECT_EQ(testing::clockReads(), static_cast<int>(session.rolls.size()))
        << "clock readings (one per attack and per enemy strike)";
}

std::string caseName(const ::testing::TestParamInfo<TranscriptCase>& info) {
    std::string name;
    bool upper = true;
    for (const char* c = info.param.name; *c != '\0'; ++c) {
        if (*c == '_') {
            upper = true;
        } else {
            name.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c)))
                                 : *c);
            upper = false;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Sessions, Transcript, ::testing::ValuesIn(kTranscripts), caseName);

}  // namespace
}  // namespace mud
