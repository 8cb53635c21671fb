// Plays one whole game session from arbitrary bytes and checks what any input
// must leave: the session ends by itself with the farewell last, it reads and
// writes no more than its input can account for, every line is one the game
// can write, and no field of the state goes where no rule can take it.
//
// Bytes 0 to 7 are the clock, one whole second per byte, one per reading (the
// last repeats); the rest is standard input. The harness stands in for the
// clock and for the console's descriptors.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_set>

#include "console/console.h"
#include "console/console_state.h"
#include "console/descriptors.h"
#include "console/number_reader.h"
#include "fight/enemy_turn.h"
#include "fight/fight_setup.h"
#include "fight/player_turn.h"
#include "menu/game_state.h"
#include "menu/info_screens.h"
#include "menu/main_loop.h"
#include "support/fixed_clock.h"

namespace {

using mud::GameState;

constexpr std::size_t kClockBytes = 8;
// A read consumes at least one byte of input, or is one of the two that may
// follow a read which consumed none (a failed one, then the discard of its line),
// or is one of the few that wind the game down once input has ended.
constexpr std::size_t kReadsPerByte = 3;
constexpr std::size_t kReadsAfterEnd = 16;
// The longest answer to one read is the explanation shown twice around the
// end of input and the menus around it; no single byte can call up more.
constexpr std::size_t kLinesPerRead = 32;

[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "session check failed: %.*s%s%.*s\n", static_cast<int>(what.size()),
                 what.data(), detail.empty() ? "" : ": ", static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// The session being played: its state and what has been seen of it so far.
struct Session {
    GameState state;
    GameState lastSeen;
    std::size_t readLimit = 0;
    std::size_t reads = 0;
    std::size_t lines = 0;
    bool farewellSeen = false;  // the last line so far is the farewell
};

Session* current = nullptr;

bool inRange(int value, int lowest, int highest) {
    return value >= lowest && value <= highest;
}

// True when `text` is a number exactly as the game writes one: no sign but a
// leading minus, no leading zeros, within the 16-bit range.
bool parseWrittenNumber(std::string_view text, int& value) {
    if (text.empty() || text.size() > 6) {
        return false;
    }
    const std::size_t digitsFrom = text[0] == '-' ? 1 : 0;
    if (digitsFrom == text.size() || (text[digitsFrom] == '0' && text.size() > digitsFrom + 1) ||
        text == "-0") {
        return false;
    }
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size() &&
           inRange(value, -32768, 32767);
}

// The most of each rule's changes, read from the rules' tables and constants.
template <typename Rows, typename Column>
constexpr int mostOf(const Rows& rows, Column column) {
    int most = column(rows[0]);
    for (const auto& row : rows) {
        most = std::max(most, int{column(row)});
    }
    return most;
}
constexpr int kMostPotions =
    mostOf(mud::kDifficultyPresets, [](const mud::DifficultyPreset& row) { return row.potions; });
constexpr int kMostEnemyDamage = mostOf(
    mud::kEnemyProfiles, [](const mud::EnemyProfile& row) { return row.damageRoll.highest; });
constexpr int kMostHealing =
    std::max({mud::kPotionHealing, mud::kDefendHealing, mud::kHealingSpellHealing});
constexpr int kMostMagicSpent = std::max(mud::kFireballCost, mud::kHealingSpellCost);
constexpr int kMostEnemyHpAdded =
    mostOf(mud::kEnemyHpAdjustments, [](std::int16_t adjustment) { return int{adjustment}; });
constexpr int kMostEnemyHpTaken = std::max(
    {mud::kFireballDamage, int{mud::kPlayerDamage.highest},
     mostOf(mud::kEnemyHpAdjustments, [](std::int16_t adjustment) { return -int{adjustment}; })});

struct ValueLine {
    std::string_view label;
    std::string_view suffix;
    int lowest;
    int highest;
};

// Every line with a number in it, and the numbers its rules allow.
const auto kValueLines = std::to_array<ValueLine>({
    {mud::kStartingHpLabel, {}, -32768, 32767},
    {mud::kStartingMpLabel, {}, 0, 32767},
    {mud::kStartingPotionsLabel, {}, 0, kMostPotions},
    {mud::kCurrentHpLabel, {}, -32768, 32767},
    {mud::kCurrentMpLabel, {}, 0, 32767},
    {mud::kStatusHpLabel, {}, -32768, 32767},
    {mud::kStatusMpLabel, {}, 0, 32767},
    {mud::kStatusPotionsLabel, {}, 0, kMostPotions},
    {mud::kInflictedLabel, mud::kInflictedSuffix, mud::kPlayerDamage.lowest,
     mud::kPlayerDamage.highest},
    {mud::kSufferLabel, mud::kSufferSuffix, 0, kMostEnemyDamage},
});

bool isValueLine(std::string_view line) {
    for (const ValueLine& form : kValueLines) {
        if (!line.starts_with(form.label) || !line.ends_with(form.suffix) ||
            line.size() < form.label.size() + form.suffix.size()) {
            continue;
        }
        const auto number =
            line.substr(form.label.size(), line.size() - form.label.size() - form.suffix.size());
        int value = 0;
        if (parseWrittenNumber(number, value) && inRange(value, form.lowest, form.highest)) {
            return true;
        }
    }
    return false;
}

// Every line the game writes as it stands, without a number in it.
std::unordered_set<std::string_view> fixedLines() {
    std::unordered_set<std::string_view> lines{
        std::string_view{},
        mud::kFarewellLine,
        mud::kDoomGreeting,
        mud::kPotionLine,
        mud::kNoPotionsLine,
        mud::kAttackLine,
        mud::kMissLine,
        mud::kVictoryLine,
        mud::kDefendLine,
        mud::kDefendRestoredLine,
        mud::kNotEnoughMpLine,
        mud::kFireballRefusalHint,
        mud::kHealingSpellRefusalHint,
    };
    const auto add = [&lines](const auto& texts) { lines.insert(texts.begin(), texts.end()); };
    add(mud::kMainMenu);
    add(mud::kSituationLines);
    add(mud::kExplanationLines);
    add(mud::kDifficultyPrompt);
    add(mud::kEnemyPrompt);
    add(mud::kCombatMenu);
    add(mud::kFireballLines);
    add(mud::kHealingSpellLines);
    for (const mud::EnemyProfile& enemy : mud::kEnemyProfiles) {
        lines.insert({enemy.attackLine, enemy.missLine});
        for (const auto line : enemy.deathLines) {
            if (!line.empty()) {
                lines.insert(line);
            }
        }
    }
    return lines;
}

bool isGameLine(std::string_view line) {
    static const std::unordered_set<std::string_view> kFixedLines = fixedLines();
    return kFixedLines.contains(line) || isValueLine(line);
}

bool isStartingValue(int value, std::int16_t mud::DifficultyPreset::*field) {
    return std::any_of(mud::kDifficultyPresets.begin(), mud::kDifficultyPresets.end(),
                       [&](const mud::DifficultyPreset& preset) { return preset.*field == value; });
}

// A step between two looks at the state is either one of the rules' own
// changes (saturated at the 16-bit ends) or a fight setup's fresh start. A
// value that wrapped around would jump by tens of thousands.
bool isRuleStep(int before, int after, int mostLost, int mostGained) {
    return inRange(after - before, -mostLost, mostGained);
}

void checkState(const Session& session) {
    const GameState& now = session.state;
    const GameState& before = session.lastSeen;
    const auto flag = [](std::int16_t value) { return value == 0 || value == 1; };
    if (!inRange(now.potions, 0, kMostPotions) || !inRange(now.playerMp, 0, 32767) ||
        !flag(now.inFight) || !flag(now.defending) || !flag(now.quitRequested) ||
        !inRange(now.enemyRoll, 0, 100) || !inRange(now.playerRoll, 0, 100) ||
        !inRange(now.enemyDamage, 0, kMostEnemyDamage) ||
        !(now.playerDamage == 0 ||
          inRange(now.playerDamage, mud::kPlayerDamage.lowest, mud::kPlayerDamage.highest))) {
        fail("a field left its range");
    }
    const bool freshStart = now.playerHp != before.playerHp &&
                            isStartingValue(now.playerHp, &mud::DifficultyPreset::playerHp);
    if (!freshStart && !isRuleStep(before.playerHp, now.playerHp, kMostEnemyDamage, kMostHealing)) {
        fail("player health changed by no rule");
    }
    const bool magicFreshStart = isStartingValue(now.playerMp, &mud::DifficultyPreset::playerMp);
    if (!magicFreshStart &&
        !isRuleStep(before.playerMp, now.playerMp, kMostMagicSpent, mud::kDefendMagic)) {
        fail("magic points changed by no rule");
    }
    const bool potionsFreshStart = isStartingValue(now.potions, &mud::DifficultyPreset::potions);
    if (!potionsFreshStart && !isRuleStep(before.potions, now.potions, 1, 0)) {
        fail("potions changed by no rule");
    }
    const bool enemyFreshStart = isStartingValue(now.enemyHp, &mud::DifficultyPreset::enemyHp);
    if (!enemyFreshStart &&
        !isRuleStep(before.enemyHp, now.enemyHp, kMostEnemyHpTaken, kMostEnemyHpAdded)) {
        fail("enemy health changed by no rule");
    }
}

void look(Session& session) {
    checkState(session);
    session.lastSeen = session.state;
}

// Standard input of the session: the bytes as they are, read in place and
// handed over in pieces, so that numbers and line ends fall across them as
// they fall across the blocks a real read gives.
constexpr std::size_t kPieceSize = 61;
std::string_view untaken;

// Standard output of the session: every write must be one whole line, and
// each line is checked as it ends.
void checkLine(std::string_view line) {
    Session& session = *current;
    if (session.farewellSeen) {
        fail("a line after the farewell", line);
    }
    if (!isGameLine(line)) {
        fail("a line the game cannot write", line);
    }
    ++session.lines;
    if (session.lines > kLinesPerRead * session.reads + kLinesPerRead) {
        fail("more lines than the reads account for", std::to_string(session.lines));
    }
    session.farewellSeen = line == mud::kFarewellLine;
    look(session);
}

std::time_t clockByte(const std::uint8_t* data, std::size_t size, std::size_t index) {
    return index < size ? static_cast<std::time_t>(data[index]) : 0;
}

}  // namespace

namespace mud {

std::string_view readInput() {
    const std::string_view piece = untaken.substr(0, std::min(untaken.size(), kPieceSize));
    untaken.remove_prefix(piece.size());
    return piece;
}

void writeOutput(std::string_view bytes) {
    if (bytes.empty() || bytes.find('\n') != bytes.size() - 1) {
        fail("a write that is not one whole line", bytes);
    }
    bytes.remove_suffix(1);
    checkLine(bytes);
}

// The session's own reads in place of the game's: every read is counted, the
// reads that find input ended included, with no hook in the game.
void readNumber(std::int16_t& field) {
    Session& session = *current;
    look(session);
    // Checked at every read, so that a game spinning on ended input stops here.
    if (++session.reads > session.readLimit) {
        fail("more reads than the input accounts for", std::to_string(session.reads));
    }
    readConsoleNumber(field);
    look(session);
}

}  // namespace mud

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto at = [data, size](std::size_t i) { return clockByte(data, size, i); };
    mud::testing::setClock({at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)});
    const std::size_t skipped = std::min(size, kClockBytes);
    const std::size_t inputSize = size - skipped;

    Session session;
    session.lastSeen = session.state;
    session.readLimit = kReadsPerByte * inputSize + kReadsAfterEnd;
    current = &session;
    mud::restartConsole();
    untaken = {reinterpret_cast<const char*>(data) + skipped, inputSize};
    mud::runMainLoop(session.state);
    untaken = {};
    current = nullptr;

    if (!session.farewellSeen) {
        fail("the session did not end with the farewell");
    }
    const GameState& end = session.state;
    if (end.quitRequested != 1 || end.inFight != 0 || end.menuChoice != mud::kMenuExit) {
        fail("the session ended in a state other than the exit");
    }
    return 0;
}
