// The served game's connection in process: whole games through the telnet
// layer against a scripted player on a clock of its own, so that every limit
// falls at an exact moment. Transcripts play byte for byte with telnet's line
// ends; answers leave between the game's lines; Ctrl-D, the idle limit, the
// run limit and a player who reads nothing end the game as they should; the
// served game's own lines stand on lines of their own and the reason for an
// end comes last; a line typed in part is played only once it ends, or at
// the player's own end of input; prompts end each record for the clients
// that take the marks.
#include "served/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_state.h"
#include "fight/player_turn.h"
#include "menu/game_state.h"
#include "menu/info_screens.h"
#include "menu/main_loop.h"
#include "served/served_game.h"
#include "served/session_limits.h"
#include "support/case_name.h"
#include "support/fixed_clock.h"
#include "support/scripted_player.h"

namespace mud::served {
namespace {

using mud::testing::everythingSent;
using mud::testing::player;
using mud::testing::PlayerScript;
using mud::testing::Sent;
using namespace std::string_view_literals;

constexpr std::string_view kFarewell = "Perhaps I might find braver warriors elsewhere...\r\n";
constexpr std::string_view kMenuEnd = "0 - exit program\r\n";
constexpr std::string_view kAreYouThere = "\xff\xf6";
constexpr std::string_view kDoTimingMark = "\xff\xfd\x06";
constexpr std::string_view kWillTimingMark = "\xff\xfb\x06";
constexpr std::string_view kYes = "\r\n[Yes]\r\n";
// What every telnet connection opens with: end of record and GMCP offered.
constexpr std::string_view kOffers = "\xff\xfb\x19\xff\xfb\xc9";

const ServeOptions kTelnet{ConsoleMode::Telnet, {}};
const ServeOptions kPlain{ConsoleMode::Plain, {}};

// Plays a whole game from a fresh state over the scripted player; true once
// the game has ended by itself.
void play(const ServeOptions& options, PlayerScript script) {
    mud::testing::setClock({0});
    mud::testing::startPlayer(std::move(script));
    restartConsole();
    playServedGame(options);
    ASSERT_FALSE(player().waitedForever) << "the game waited for what never came";
}

std::string crlf(std::string_view text) {
    std::string wire;
    for (const char c : text) {
        if (c == '\n') {
            wire += '\r';
        }
        wire += c;
    }
    return wire;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.is_open()) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// One write of the filter's answers: AYT's, and commands of three bytes.
bool isReplies(std::string_view bytes) {
    while (!bytes.empty()) {
        if (bytes.starts_with(kYes)) {
            bytes.remove_prefix(kYes.size());
        } else if (bytes.size() >= 3 && bytes.front() == '\xff') {
            bytes.remove_prefix(3);
        } else {
            return false;
        }
    }
    return true;
}

// Every write is one whole line of the game's, ending in CR LF with no other
// line end in it, or one of the connection's own, which starts with a line
// end of its own, or the filter's answers, whole.
void expectWholeLinesAndAnswers() {
    for (const Sent& sent : player().sent) {
        std::string_view bytes = sent.bytes;
        if (isReplies(bytes)) {
            continue;
        }
        if (bytes.size() > 2 && bytes.starts_with("\r\n")) {
            bytes.remove_prefix(2);
        }
        EXPECT_TRUE(bytes.ends_with("\r\n")) << bytes;
        EXPECT_EQ(bytes.find('\n'), bytes.size() - 1) << bytes;
        EXPECT_EQ(bytes.find('\r'), bytes.size() - 2) << bytes;
        EXPECT_EQ(bytes.find('\xff'), std::string_view::npos) << bytes;
    }
}

// The time of the first write that holds `text`, or -1.
Milliseconds whenSent(std::string_view text) {
    const auto& sent = player().sent;
    const auto found = std::find_if(sent.begin(), sent.end(), [text](const Sent& write) {
        return write.bytes.find(text) != std::string::npos;
    });
    return found == sent.end() ? -1 : found->at;
}

// ---- transcripts, byte for byte

struct TranscriptCase {
    const char* name;  // tests/transcripts/NAME.in and NAME.out, which roll no dice
    std::size_t readSize;
};

constexpr auto kTranscripts = std::to_array<TranscriptCase>({
    {"exit_at_once", 0},
    {"empty_input", 0},
    {"word_at_first_prompt", 1},
    {"screens_on_one_line", 0},
    {"ignored_choices", 7},
    {"out_of_range_choice", 1},
    {"difficulty_table", 5},
    {"word_at_combat_menu", 3},
});

std::string transcript(const char* name, const char* ending) {
    return readFile(std::string(MUD_TRANSCRIPT_DIR) + "/" + name + ending);
}

class TranscriptOverTelnet : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(TranscriptOverTelnet, LeavesWithEveryLineEndAsCrLf) {
    const std::string typed = crlf(transcript(GetParam().name, ".in"));
    play(kTelnet, {{{0, typed}}, true, kNoDeadline, GetParam().readSize});
    EXPECT_EQ(everythingSent(), std::string(kOffers) + crlf(transcript(GetParam().name, ".out")));
    expectWholeLinesAndAnswers();
    EXPECT_TRUE(player().telnetOpened);
    EXPECT_TRUE(player().ended);
}

TEST_P(TranscriptOverTelnet, PlainLeavesAsOnAPipe) {
    const std::string typed = transcript(GetParam().name, ".in");
    play(kPlain, {{{0, typed}}, true, kNoDeadline, GetParam().readSize});
    EXPECT_EQ(everythingSent(), transcript(GetParam().name, ".out"));
    EXPECT_FALSE(player().telnetOpened);
    EXPECT_TRUE(player().ended);
}

INSTANTIATE_TEST_SUITE_P(Transcripts, TranscriptOverTelnet, ::testing::ValuesIn(kTranscripts),
                         mud::testing::CaseName{});

// ---- one writer

TEST(Answers, LeaveBeforeTheLinesOfTheirReadAndNeverInsideOne) {
    // The status, an AYT, the rules and a timing mark in one read: both
    // answers go before the game's first line about them.
    const std::string read =
        "2\r\n" + std::string(kAreYouThere) + "3\r\n" + std::string(kDoTimingMark);
    play(kTelnet, {{{0, read}, {1000, "0\r\n"}}});
    expectWholeLinesAndAnswers();
    const auto& sent = player().sent;
    std::size_t menuEnd = 0;
    while (menuEnd < sent.size() && sent[menuEnd].bytes != kMenuEnd) {
        ++menuEnd;
    }
    ASSERT_LT(menuEnd + 1, sent.size());
    EXPECT_EQ(sent[menuEnd + 1].bytes, std::string(kYes) + std::string(kWillTimingMark));
    EXPECT_TRUE(everythingSent().ends_with(kFarewell));
}

// ---- Ctrl-D

TEST(ControlD, OnALineOfItsOwnEndsTheInput) {
    play(kTelnet, {{{0, "2\r\n"}, {1000, "\x04"}, {2000, "3\r\n"}}, false});
    const std::string all = everythingSent();
    EXPECT_TRUE(all.ends_with(kFarewell)) << all;
    EXPECT_EQ(all.find("Swordsman stew"), std::string::npos) << "the rules after Ctrl-D";
    EXPECT_EQ(player().now, 1000);
}

TEST(ControlD, AfterPartOfALineEndsItOnceThatPartIsRead) {
    // 2 and Ctrl-D: the status, then the end.
    play(kTelnet, {{{0, "2\x04"}}, false});
    const std::string all = everythingSent();
    EXPECT_NE(all.find("Starting Health Points: "), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with(kFarewell)) << all;
}

// ---- the idle limit

TEST(IdleLimit, WarnsAMinuteAheadThenEndsTheGame) {
    play(kTelnet, {{}, false});
    const std::string all = everythingSent();
    const std::string warning =
        "\r\nAre you still there? The game ends in one minute unless you type something.\r\n";
    const std::string end = "\r\nYou typed nothing for 10 minutes, so the game ends here.\r\n";
    const std::string reason = "\r\nEnded: nothing typed for 10 minutes.\r\n";
    EXPECT_EQ(whenSent(warning), 9 * kMinute);
    EXPECT_EQ(whenSent(end), 10 * kMinute);
    // The menu, the warning, the end, the game's own farewell at once, and
    // the reason once more, last.
    EXPECT_TRUE(all.ends_with(std::string(kMenuEnd) + warning + end + "\r\n" +
                              std::string(kFarewell) + reason))
        << all;
    EXPECT_EQ(whenSent(kFarewell), 10 * kMinute);
    EXPECT_EQ(whenSent(reason), 10 * kMinute);
    expectWholeLinesAndAnswers();
}

TEST(IdleLimit, AnyByteStartsItAfresh) {
    // A NOP just before the end, and a line after the warning that follows.
    const std::string nop = "\xff\xf1";
    play(kTelnet, {{{10 * kMinute - 1, nop}, {19 * kMinute, "2\r\n"}}, false});
    EXPECT_EQ(whenSent("Are you still there?"), 9 * kMinute);
    EXPECT_EQ(whenSent("Starting Health Points: "), 19 * kMinute);
    EXPECT_EQ(whenSent("You typed nothing"), 29 * kMinute);
    const auto warnings = std::count_if(
        player().sent.begin(), player().sent.end(),
        [](const Sent& sent) { return sent.bytes.starts_with("\r\nAre you still there?"); });
    EXPECT_EQ(warnings, 3);  // one for each silence
}

TEST(IdleLimit, ShortOneWarnsHalfwayAndPlainLinesEndInLf) {
    play({ConsoleMode::Plain, {4 * kSecond, 0}}, {{}, false});
    EXPECT_EQ(whenSent("Are you still there? The game ends in 2 seconds unless you type "
                       "something.\n"),
              2 * kSecond);
    EXPECT_EQ(whenSent("You typed nothing for 4 seconds, so the game ends here.\n"), 4 * kSecond);
    EXPECT_TRUE(everythingSent().ends_with(
        "\nPerhaps I might find braver warriors elsewhere...\n\nEnded: nothing typed for 4 "
        "seconds.\n"));
}

TEST(IdleLimit, OfNoneWaitsAsLongAsThePlayerStaysAway) {
    play({ConsoleMode::Telnet, {0, 0}}, {{{50 * kHour, "0\r\n"}}, false});
    EXPECT_EQ(whenSent(kFarewell), 50 * kHour);
    EXPECT_EQ(whenSent("Are you still there?"), -1);
}

TEST(IdleLimit, EndsAGameMidFightThroughTheMainMenu) {
    play(kTelnet, {{{0, "1\r\n1\r\n1\r\n"}}, false});
    const std::string all = everythingSent();
    const std::size_t end = all.find("You typed nothing");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(all.find("Welcome to Quennar's", end), std::string::npos) << "no main menu after";
    EXPECT_TRUE(
        all.ends_with(std::string(kFarewell) + "\r\nEnded: nothing typed for 10 minutes.\r\n"));
}

// ---- the run limit

TEST(RunLimit, EndsABusyGameAtItsTime) {
    PlayerScript script{{}, false};
    for (Milliseconds at = 0; at < 2 * kHour; at += 5 * kMinute) {
        script.arrivals.push_back({at, "2\r\n"});
    }
    play({ConsoleMode::Plain, {10 * kMinute, kHour}}, script);
    EXPECT_EQ(whenSent("This game has lasted one hour, as long as a game may, so it ends here.\n"),
              kHour);
    EXPECT_EQ(whenSent("Are you still there?"), -1);
    EXPECT_TRUE(everythingSent().ends_with(
        "Perhaps I might find braver warriors elsewhere...\n\nEnded: a game lasts one hour at "
        "most.\n"));
}

// ---- a player who reads nothing

TEST(SilentReader, IsLetGoAtTheIdleLimit) {
    // Reads nothing from the start and sends nothing: every write waits and
    // fails at the limit, and the game winds down to its end unheard.
    play(kTelnet, {{}, false, 0});
    EXPECT_TRUE(player().sent.empty());
    EXPECT_EQ(player().now, 10 * kMinute);
}

TEST(SilentReader, WhoStillTypesIsLetGoWhenHisWriteFindsNoRoomInTime) {
    play(kTelnet, {{{0, "2\r\n"}, {kMinute, "3\r\n"}}, false, kMinute});
    // The rules' lines cannot go out: the limit runs from the last byte heard.
    EXPECT_EQ(player().now, 11 * kMinute);
    EXPECT_NE(whenSent("Starting Health Points: "), -1);
    EXPECT_EQ(whenSent("Swordsman stew"), -1);
}

// ---- vitals beside the plain console's lines

const ServeOptions kPlainWithVitals{ConsoleMode::Plain, {}, true};

// A whole game with a fight of every action, a status after each, and the
// starting status before and after: two fights, one left, one played out.
constexpr std::string_view kFightingScript =
    "2\n1\n1\n2\n2\n1\n2\n3\n2\n4\n2\n5\n2\n6\n2\n0\n2\n"
    "1\n5\n4\n3\n2\n3\n2\n3\n2\n3\n2\n3\n2\n3\n2\n3\n2\n3\n2\n3\n2\n3\n2\n3\n2\n0\n2\n0\n";

constexpr char kRecordSeparatorByte = '\x1e';

// The numbers of a "Char.Vitals" message, or of the game's lines that show them.
struct Vitals {
    int hp = -1;
    int mp = -1;
    int potions = -1;
    bool operator==(const Vitals&) const = default;
};

int numberAfter(std::string_view text, std::string_view label) {
    const std::size_t at = text.find(label);
    return at == std::string_view::npos ? -1
                                        : std::stoi(std::string(text.substr(at + label.size())));
}

// The game's lines that show one of the player's numbers.
struct ShownNumber {
    std::string_view label;
    int Vitals::*field;
};

const std::array<ShownNumber, 8> kShownNumbers{{
    {kStatusHpLabel, &Vitals::hp},
    {kStartingHpLabel, &Vitals::hp},
    {kCurrentHpLabel, &Vitals::hp},
    {kStatusMpLabel, &Vitals::mp},
    {kStartingMpLabel, &Vitals::mp},
    {kCurrentMpLabel, &Vitals::mp},
    {kStatusPotionsLabel, &Vitals::potions},
    {kStartingPotionsLabel, &Vitals::potions},
}};

Vitals vitalsOf(std::string_view message) {
    return {.hp = numberAfter(message, "\"hp\":"),
            .mp = numberAfter(message, "\"mp\":"),
            .potions = numberAfter(message, "\"potions\":")};
}

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Every line that shows the player's numbers, and every prompt, shows those
// the last message told, and there are at least `atLeast` such lines;
// returns the messages in order, each without its frame.
std::vector<std::string> checkMessagesAgainstLines(std::string_view all, int atLeast = 20) {
    std::vector<std::string> messages;
    Vitals told;
    int shown = 0;
    for (const std::string& line : linesOf(all)) {
        if (!line.empty() && line.front() == kRecordSeparatorByte) {
            messages.push_back(line.substr(1));
            if (line.starts_with("\x1e"
                                 "Char.Vitals ")) {
                told = vitalsOf(line);
            } else if (line.starts_with("\x1ePrompt ")) {
                const Vitals prompted{.hp = numberAfter(line, "HP:"),
                                      .mp = numberAfter(line, "MP:"),
                                      .potions = numberAfter(line, "Potions:")};
                EXPECT_EQ(prompted, told) << line;
                EXPECT_TRUE(line.ends_with("> ")) << line;
            }
            continue;
        }
        for (const ShownNumber& number : kShownNumbers) {
            if (line.starts_with(number.label)) {
                EXPECT_EQ(numberAfter(line, number.label), told.*number.field) << line;
                shown += number.field == &Vitals::hp ? 1 : 0;
            }
        }
    }
    EXPECT_GE(shown, atLeast) << "the script shows the numbers again and again";
    return messages;
}

std::string withoutMessages(std::string_view all) {
    std::string text;
    for (const std::string& line : linesOf(all)) {
        if (line.empty() || line.front() != kRecordSeparatorByte) {
            text += line + "\n";
        }
    }
    return text;
}

TEST(PlainVitals, AreNeverBehindTheLinesAndOtherwiseLeaveTheBytesAlone) {
    play(kPlain, {{{0, std::string(kFightingScript)}}});
    const std::string without = everythingSent();
    ASSERT_EQ(without.find(kRecordSeparatorByte), std::string::npos);

    play(kPlainWithVitals, {{{0, std::string(kFightingScript)}}});
    const std::string all = everythingSent();
    EXPECT_EQ(withoutMessages(all), without);
    // Each message is one write of its own, whole.
    for (const Sent& sent : player().sent) {
        if (sent.bytes.front() == kRecordSeparatorByte) {
            EXPECT_EQ(sent.bytes.find('\n'), sent.bytes.size() - 1) << sent.bytes;
        }
    }
    const std::vector<std::string> messages = checkMessagesAgainstLines(all);
    ASSERT_FALSE(messages.empty());
    // The starting numbers come first of all, before the first menu.
    EXPECT_EQ(all.find("\x1e"
                       R"(Char.Vitals {"hp":30,"maxhp":30,"mp":10,"maxmp":10,"potions":2})"
                       "\n"),
              0U);
    std::vector<std::string> fights;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(fights),
                 [](const std::string& m) { return m.starts_with("Char.Fight "); });
    const std::vector<std::string> expected{
        R"(Char.Fight {"difficulty":"easy","enemy":"goblin"})", "Char.Fight {}",
        R"(Char.Fight {"difficulty":"kidding","enemy":"dragon"})", "Char.Fight {}"};
    EXPECT_EQ(fights, expected);
    // The fight is named after its enemy is chosen, before its first menu,
    // and its end told before the main menu that follows it.
    const std::size_t named = all.find(R"(Char.Fight {"difficulty":"easy")");
    EXPECT_LT(all.find("1 - troll, 2 - goblin"), named);
    EXPECT_LT(named, all.find("Make your choice: "));
    for (std::size_t end = all.find("Char.Fight {}"); end != std::string::npos;
         end = all.find("Char.Fight {}", end + 1)) {
        EXPECT_LT(all.find("Welcome to Quennar's", end), all.find("Make your choice: ", end));
        EXPECT_GT(all.rfind("Make your choice: ", end), all.rfind("Welcome to Quennar's", end));
    }
    EXPECT_EQ(all.find("hp\":0"), std::string::npos) << "no enemy's hit points";
}

// ---- lines of the connection's own, and a line typed in part

struct OwnLineCase {
    const char* name;
    ConsoleMode mode;
    std::string typed;
};

const std::vector<OwnLineCase> kOwnLineCases = {
    {"PlainPartOfALine", ConsoleMode::Plain, "1"},
    {"TelnetPartOfALine", ConsoleMode::Telnet, "1"},
    {"PlainWholeLine", ConsoleMode::Plain, "1\n"},
    {"TelnetWholeLine", ConsoleMode::Telnet, "1\r\n"},
    {"PlainNothing", ConsoleMode::Plain, ""},
};

class OwnLines : public ::testing::TestWithParam<OwnLineCase> {};

// Whatever the player's client shows after the game's last line (a part
// of a line kept on its side, or nothing), each of the connection's lines
// starts with a line end, and the reason for the end comes last.
TEST_P(OwnLines, StartWithALineEndOfTheirOwn) {
    const OwnLineCase& c = GetParam();
    play({c.mode, {4 * kSecond, 0}}, {{{0, c.typed}}, false});
    const std::string lineEnd = c.mode == ConsoleMode::Telnet ? "\r\n" : "\n";
    std::vector<std::string> own;
    for (const Sent& sent : player().sent) {
        if (sent.bytes.starts_with(lineEnd) && sent.bytes.size() > lineEnd.size()) {
            own.push_back(sent.bytes);
        }
    }
    const std::vector<std::string> expected{
        lineEnd + "Are you still there? The game ends in 2 seconds unless you type something." +
            lineEnd,
        lineEnd + "You typed nothing for 4 seconds, so the game ends here." + lineEnd,
        lineEnd + "Ended: nothing typed for 4 seconds." + lineEnd};
    EXPECT_EQ(own, expected);
    EXPECT_EQ(player().sent.back().bytes, expected.back());
}

INSTANTIATE_TEST_SUITE_P(Table, OwnLines, ::testing::ValuesIn(kOwnLineCases),
                         mud::testing::CaseName{});

constexpr std::string_view kDoomGreeting = "Welcome to your doom!";
constexpr std::string_view kStatus = "Starting Health Points: ";

// A number typed in part, with nothing after it yet.
struct PartOfALineCase {
    const char* name;
    ServeOptions options;
    PlayerScript script;
    std::string_view shown;  // what the game shows of the part, or nothing
    Milliseconds at;         // and when, -1 for never
};

const std::vector<PartOfALineCase> kPartOfALineCases = {
    // A limit that ends the game drops the part: no fight begins after it.
    {"DroppedAtTheIdleLimit",
     {ConsoleMode::Telnet, {4 * kSecond, 0}},
     {{{0, "1"}}, false},
     kDoomGreeting,
     -1},
    {"DroppedAtTheRunLimit",
     {ConsoleMode::Plain, {kMinute, 2 * kMinute}},
     {{{0, "2\n"}, {90 * kSecond, "1"}}, false},
     kDoomGreeting,
     -1},
    // The player's own end of input hands it over, as a pipe would.
    {"PlayedWhenThePlayerCloses", {ConsoleMode::Telnet, {}}, {{{0, "1"}}, true}, kDoomGreeting, 0},
    {"PlayedBeforeControlD",
     {ConsoleMode::Telnet, {}},
     {{{0, "2"}, {kSecond, "\x04"}}, false},
     kStatus,
     kSecond},
    // The game acts on all else at once, as it would have, and on the
    // number once the byte after it comes.
    {"ActedOnAtOnceAfterABlank",
     {ConsoleMode::Plain, {}},
     {{{0, "2 "}, {3 * kSecond, "0\n"}}, true},
     kStatus,
     0},
    {"PlayedAtTheByteAfterIt",
     {ConsoleMode::Plain, {}},
     {{{0, "2"}, {3 * kSecond, "\n0\n"}}, true},
     kStatus,
     3 * kSecond},
    // Far longer than a number is typed: it goes as it is, and the game
    // plays it at the end of input.
    {"PlayedWhenTooLongToBeANumber",
     {ConsoleMode::Plain, {4 * kSecond, 0}},
     {{{0, std::string(4095, '0') + "2"}}, false},
     kStatus,
     4 * kSecond},
};

class PartOfALine : public ::testing::TestWithParam<PartOfALineCase> {};

TEST_P(PartOfALine, IsPlayedOnceItEndsOrThePlayerEndsTheInput) {
    const PartOfALineCase& c = GetParam();
    play(c.options, c.script);
    EXPECT_EQ(whenSent(c.shown), c.at);
    EXPECT_NE(whenSent("Perhaps I might find braver"), -1);
}

INSTANTIATE_TEST_SUITE_P(Table, PartOfALine, ::testing::ValuesIn(kPartOfALineCases),
                         mud::testing::CaseName{});

// ---- GMCP and end of record on telnet

// A telnet stream as a client shows it, line ends as LF, with each GMCP
// message as the plain console's line for it, and each prompt as such a line
// too, "Prompt " before it; the end-of-record marks are counted, every other
// command taken out.
struct Shown {
    std::string text;
    std::string commands;  // every command, as sent
    int endsOfRecord = 0;
    int subnegotiations = 0;
};

constexpr std::string_view kPromptMark = "Prompt ";

Shown asAClientShows(std::string_view wire) {
    Shown shown;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        const char c = wire[i];
        if (c == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n') {
            continue;
        }
        if (c != '\xff') {
            shown.text += c;
            continue;
        }
        const std::size_t start = i;
        const char command = wire.at(++i);
        if (command == '\xff') {
            shown.text += c;
            continue;
        }
        if (command == '\xef') {
            ++shown.endsOfRecord;
            // The text since the last line end is the prompt, which a client
            // takes apart: kept here as a line of its own beside the text.
            const std::size_t lineStart = shown.text.rfind('\n') + 1;
            const std::string prompt = shown.text.substr(lineStart);
            shown.text.erase(lineStart);
            if (!prompt.empty()) {
                shown.text += kRecordSeparatorByte + std::string(kPromptMark) + prompt + "\n";
            }
        } else if (command == '\xfa') {
            ++shown.subnegotiations;
            EXPECT_EQ(wire.at(++i), '\xc9') << "a subnegotiation of another option";
            shown.text += kRecordSeparatorByte;
            for (++i; !(wire.at(i) == '\xff' && wire.at(i + 1) == '\xf0'); ++i) {
                shown.text += wire[i];
                i += wire[i] == '\xff' ? 1U : 0U;
            }
            ++i;
            shown.text += '\n';
        } else {
            EXPECT_GE(static_cast<unsigned char>(command), 251U) << "an unexpected command";
            ++i;  // the option
        }
        shown.commands += wire.substr(start, i + 1 - start);
    }
    return shown;
}

constexpr std::string_view kDoBoth = "\xff\xfd\x19\xff\xfd\xc9";
// What a MUD client sends once GMCP is on; all of it read and ignored.
constexpr std::string_view kClientGmcp =
    "\xff\xfa\xc9"
    R"(Core.Hello {"client":"Mudlet","version":"4.17"})"
    "\xff\xf0\xff\xfa\xc9"
    R"(Core.Supports.Set ["Char 1","Char.Vitals 1"])"
    "\xff\xf0\xff\xfa\xc9"
    "Core.Broken \xff\xff\x01, ended by a NOP\xff\xf1";

// The fighting script one answer a second, after what the client says at
// the start.
PlayerScript answeredOneBySecond(std::string_view opening) {
    PlayerScript script{{{kSecond, std::string(opening)}}};
    std::string_view rest = kFightingScript;
    for (Milliseconds at = 2 * kSecond; !rest.empty(); at += kSecond) {
        const std::size_t end = rest.find('\n');
        script.arrivals.push_back({at, std::string(rest.substr(0, end)) + "\r\n"});
        rest.remove_prefix(end + 1);
    }
    return script;
}

TEST(Gmcp, VitalsAreNeverBehindTheTextAndEachPromptEndsItsRecord) {
    play(kPlain, {{{0, std::string(kFightingScript)}}});
    const std::string plain = everythingSent();

    const PlayerScript script =
        answeredOneBySecond(std::string(kDoBoth) + std::string(kClientGmcp));
    play(kTelnet, script);
    const std::string all = everythingSent();
    ASSERT_TRUE(all.starts_with(kOffers));
    const Shown shown = asAClientShows(all);
    EXPECT_EQ(withoutMessages(shown.text), plain);
    const std::vector<std::string> messages = checkMessagesAgainstLines(shown.text);
    // The vitals as GMCP turns on, mid-wait at the first menu.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(),
              R"(Char.Vitals {"hp":30,"maxhp":30,"mp":10,"maxmp":10,"potions":2})");
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("Char.Fight"); }),
              4);
    // Between one answer and the next, one prompt with its mark, in one
    // write, the last thing sent, for as long as the game runs.
    const auto& sent = player().sent;
    const Milliseconds farewell = whenSent(kFarewell);
    std::size_t answer = 1;
    for (; answer < script.arrivals.size() && script.arrivals[answer].at <= farewell; ++answer) {
        const Milliseconds from = script.arrivals[answer - 1].at;
        const Milliseconds to = script.arrivals[answer].at;
        std::vector<std::string> window;
        for (const Sent& write : sent) {
            if (write.at >= from && write.at < to) {
                window.push_back(write.bytes);
            }
        }
        SCOPED_TRACE("before answer " + std::to_string(answer));
        ASSERT_FALSE(window.empty());
        EXPECT_TRUE(window.back().starts_with("HP:") && window.back().ends_with("> \xff\xef"))
            << window.back();
        EXPECT_EQ(std::count_if(window.begin(), window.end(),
                                [](const std::string& write) {
                                    return write.find("\xff\xef") != std::string::npos;
                                }),
                  1);
    }
    EXPECT_GT(answer, 30U);
    EXPECT_EQ(shown.endsOfRecord, static_cast<int>(answer) - 1);
}

struct RefusalCase {
    const char* name;
    std::string_view said;
    std::string_view answered;  // what the game says to it
};

const std::vector<RefusalCase> kRefusalCases = {
    {"Dont", "\xff\xfe\x19\xff\xfe\xc9", ""},
    {"WontAndDont", "\xff\xfc\x19\xff\xfc\xc9\xff\xfe\x19\xff\xfe\xc9", ""},
    {"Nothing", "", ""},
    // The client's own side of the options is refused as any other.
    {"WillBoth", "\xff\xfb\x19\xff\xfb\xc9", "\xff\xfe\x19\xff\xfe\xc9"},
    // Agreed, then refused again: acknowledged, and nothing after.
    {"DoThenDont", "\xff\xfd\x19\xff\xfd\xc9\xff\xfe\x19\xff\xfe\xc9", "\xff\xfc\x19\xff\xfc\xc9"},
};

class RefusedOffers : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedOffers, LeaveTheTextAsItWasWithNoMessageAndNoMark) {
    play(kPlain, {{{0, std::string(kFightingScript)}}});
    const std::string plain = everythingSent();
    play(kTelnet, answeredOneBySecond(GetParam().said));
    const Shown shown = asAClientShows(everythingSent());
    EXPECT_EQ(shown.text, plain);
    EXPECT_EQ(shown.commands, std::string(kOffers) + std::string(GetParam().answered));
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedOffers, ::testing::ValuesIn(kRefusalCases),
                         mud::testing::CaseName{});

TEST(Gmcp, WithoutEndOfRecordSendsNoMark) {
    play(kTelnet, answeredOneBySecond("\xff\xfd\xc9\xff\xfe\x19"));
    const Shown shown = asAClientShows(everythingSent());
    EXPECT_EQ(shown.endsOfRecord, 0);
    EXPECT_GT(shown.subnegotiations, 10);
}

TEST(EndOfRecord, WithoutGmcpMarksEachPromptAndSendsNoMessage) {
    play(kPlain, {{{0, std::string(kFightingScript)}}});
    const std::string plain = everythingSent();
    play(kTelnet, answeredOneBySecond("\xff\xfd\x19"));
    const Shown shown = asAClientShows(everythingSent());
    EXPECT_EQ(shown.subnegotiations, 0);
    EXPECT_GT(shown.endsOfRecord, 40);
    // Each mark has its prompt before it, and taken out, the text is the game's.
    const std::vector<std::string> lines = linesOf(shown.text);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return line.starts_with("\x1ePrompt HP:"); }),
        shown.endsOfRecord);
    EXPECT_EQ(withoutMessages(shown.text), plain);
}

TEST(Gmcp, TurnedOnMidFightNamesTheFightAtOnce) {
    PlayerScript script{
        {{0, "1\r\n1\r\n4\r\n"}, {kSecond, std::string(kDoBoth)}, {2 * kSecond, "0\r\n0\r\n"}}};
    play(kTelnet, script);
    const std::vector<std::string> messages =
        checkMessagesAgainstLines(asAClientShows(everythingSent()).text, 0);
    const std::vector<std::string> expected{
        R"(Char.Fight {"difficulty":"easy","enemy":"dragon"})",
        R"(Char.Vitals {"hp":45,"maxhp":45,"mp":16,"maxmp":16,"potions":5})",
        "Prompt HP:45 MP:16 Potions:5> ", "Char.Fight {}"};
    EXPECT_EQ(messages, expected);
}

}  // namespace
}  // namespace mud::served
