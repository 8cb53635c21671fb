// What the served game tells the player's client beside its text: the
// player's vitals and the fight under way, as messages named the way MUD
// clients know them (GMCP's "Char.Vitals {...}"), and the vitals as a
// prompt of the form MUD prompts have. A pure function compares the game's
// record with what the client was last told and gives the messages now due;
// the connection frames them for its console and sends them before the
// game's next line or wait, so that they are never behind the text. The
// enemy's numbers are never told: the game keeps them from the player.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fight/fight_setup.h"
#include "menu/game_state.h"
#include "served/telnet_commands.h"

namespace mud::served {

// ORDER Difficulty: the levels' names, as the difficulty prompt words them.
inline constexpr std::array<std::string_view, 5> kDifficultyNames{
    "easy", "normal", "tough", "tougher", "kidding",
};
static_assert(kDifficultyNames.size() == kDifficultyPresets.size());
// ORDER EnemyKind: the enemies' names, as the enemy prompt words them.
inline constexpr std::array<std::string_view, 4> kEnemyNames{
    "troll",
    "goblin",
    "magic-user",
    "dragon",
};
static_assert(kEnemyNames.size() == kEnemyHpAdjustments.size());

inline constexpr std::string_view kVitalsPackage = "Char.Vitals";
inline constexpr std::string_view kFightPackage = "Char.Fight";

// What the client was last told; a fresh record has told it nothing. The
// vitals as last told, one member a field of kVitalsFields below.
struct ReportedGame {
    bool vitalsTold = false;
    bool inFight = false;
    std::int16_t hp = 0;
    std::int16_t maxHp = 0;
    std::int16_t mp = 0;
    std::int16_t maxMp = 0;
    std::int16_t potions = 0;
};

// The scale of the vitals' gauges, "maxhp" and "maxmp": the starting numbers
// of the fight under way or of the last one, which its difficulty sets when
// it is chosen; before the first fight, the game's own starting numbers
// (those of a Normal fight). HP and MP have no ceiling: a potion or a spell
// may take them above these.
struct VitalsScale {
    std::int16_t maxHp;
    std::int16_t maxMp;
};
VitalsScale vitalsScale(const GameState& game);

// The prompt's labels, each before its number (see vitalsPrompt).
inline constexpr std::string_view kPromptHpLabel = "HP:";
inline constexpr std::string_view kPromptMpLabel = " MP:";
inline constexpr std::string_view kPromptPotionsLabel = " Potions:";
inline constexpr std::string_view kPromptEnd = "> ";

// The vitals, in the order the message gives them: the field's name in
// "Char.Vitals {...}", its value for a game's record, where the client's
// last one is kept, and its label in the prompt (none: not in the prompt).
// The message, the test of what changed and the prompt all walk this table.
struct VitalsField {
    std::string_view name;
    std::int16_t (*value)(const GameState&);
    std::int16_t ReportedGame::*told;
    std::string_view promptLabel;
};
inline constexpr std::array<VitalsField, 5> kVitalsFields{{
    {"hp", [](const GameState& game) { return game.playerHp; }, &ReportedGame::hp, kPromptHpLabel},
    {"maxhp", [](const GameState& game) { return vitalsScale(game).maxHp; }, &ReportedGame::maxHp,
     ""},
    {"mp", [](const GameState& game) { return game.playerMp; }, &ReportedGame::mp, kPromptMpLabel},
    {"maxmp", [](const GameState& game) { return vitalsScale(game).maxMp; }, &ReportedGame::maxMp,
     ""},
    {"potions", [](const GameState& game) { return game.potions; }, &ReportedGame::potions,
     kPromptPotionsLabel},
}};

// One message (its package, a blank and its JSON object) or a prompt. The
// longest, with every number at -32768, is well within this.
inline constexpr std::size_t kReportCapacity = 96;
struct Report {
    std::array<char, kReportCapacity> text{};
    std::size_t size = 0;
    [[nodiscard]] std::string_view view() const { return {text.data(), size}; }
};

// Between two looks the game shows at least one line, so at most one
// change of fight is seen at once, with the vitals after it.
inline constexpr std::size_t kMostReports = 2;
struct DueReports {
    std::array<Report, kMostReports> reports{};
    std::size_t count = 0;
};

// The messages due for `game`, `told` brought up to date. A fight that
// begins is named (a number outside the tables as the number itself), and
// the vitals follow it even unchanged; one that ends is told as
// "Char.Fight {}". The vitals go whenever one of their numbers has changed,
// the scale's too, and on the first look.
DueReports takeDueReports(const GameState& game, ReportedGame& told);

// The prompt of a wait, for a client that takes end-of-record marks: the
// player's vitals as MUD prompts show them ("HP:30 MP:10 Potions:2> "), with
// no line end, so that the text between the last line end and the mark is
// the prompt a client catches.
Report vitalsPrompt(const GameState& game);

// The plain console's frame: the byte RS, which the game's text never holds,
// the message and a line end, so that a reader of lines tells a message from
// the game's text by its first byte.
inline constexpr std::uint8_t kRecordSeparator = 0x1e;
// The telnet frame: IAC SB GMCP, the message with IAC doubled, IAC SE.
// Room that framing a message of kReportCapacity bytes needs at most.
inline constexpr std::size_t kFramedReportCapacity = 2 * kReportCapacity + 5;

std::size_t toPlainFrame(std::string_view report,
                         std::span<std::uint8_t, kFramedReportCapacity> out);
std::size_t toTelnetFrame(std::string_view report,
                          std::span<std::uint8_t, kFramedReportCapacity> out);

}  // namespace mud::served
