// The built game as a process: flushing before a read, input that ends
// anywhere, hostile and endless input, standard streams that are closed, empty,
// full or in non-blocking mode. Whatever arrives, the game ends by itself after
// the farewell line with exit status 0 and writes nothing to standard error;
// whatever becomes of its output, a write that fails ends it at once with one
// line on standard error and exit status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "game/process/child_process.h"
#include "support/case_name.h"

namespace mud::process {
namespace {

constexpr std::string_view kFarewell = "Perhaps I might find braver warriors elsewhere...";
constexpr std::string_view kMainMenuEnd = "0 - exit program\n";
constexpr std::string_view kFullMainMenu =
    "\n"
    "Welcome to Quennar's MUD battle simulator 1.1\n"
    "Please make a choice:\n"
    "1 - begin combat\n"
    "2 - check current status\n"
    "3 - please explain what the hell is going on here...?\n"
    "0 - exit program\n";
// The last line of each prompt that is followed by a read.
constexpr std::array<std::string_view, 4> kPromptEnds{
    "0 - exit program",
    "4 - tougher, 5 - you've got to be kidding",
    "1 - troll, 2 - goblin, 3 - magic-user, 4 - dragon",
    "0 - exit to initial menu",
};
constexpr std::size_t k64MiB = 64U << 20U;

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

int promptsIn(std::string_view output) {
    const auto lines = linesOf(output);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](std::string_view line) {
        return std::find(kPromptEnds.begin(), kPromptEnds.end(), line) != kPromptEnds.end();
    }));
}

bool endsWithFarewell(std::string_view output) {
    return output.ends_with("\n" + std::string(kFarewell) + "\n");
}

// The game ran to its own end: exit status 0, nothing on standard error.
void expectCleanExit(const Outcome& outcome) {
    EXPECT_FALSE(outcome.timedOut) << "still running at the guard's deadline";
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.err, "");
}

void expectFarewellLast(const Outcome& outcome) {
    expectCleanExit(outcome);
    EXPECT_TRUE(endsWithFarewell(outcome.out))
        << "last output: "
        << outcome.out.substr(outcome.out.size() - std::min<std::size_t>(outcome.out.size(), 200));
}

// `total` bytes, handed out a mebibyte at a time, each piece made by `fill`.
InputSource generated(std::size_t total, const std::function<void(std::string&)>& fill) {
    auto piece = std::make_shared<std::string>();
    auto left = std::make_shared<std::size_t>(total);
    return [=]() -> std::string_view {
        piece->resize(std::min<std::size_t>(*left, 1U << 20U));
        fill(*piece);
        *left -= piece->size();
        return *piece;
    };
}

// Fills with seeded random bits, each mapped to a character by `character`
// from `bitsPerCharacter` of them.
// cppcheck-suppress constParameter ; drawing from the generator changes it
void fillRandomly(std::string& piece, std::mt19937_64& bits, int bitsPerCharacter,
                  char (*character)(std::uint64_t)) {
    const int perDraw = 64 / bitsPerCharacter;
    const std::uint64_t mask = (std::uint64_t{1} << bitsPerCharacter) - 1;
    for (std::size_t i = 0; i < piece.size();) {
        std::uint64_t draw = bits();
        for (int k = 0; k < perDraw && i < piece.size(); ++k, ++i, draw >>= bitsPerCharacter) {
            piece[i] = character(draw & mask);
        }
    }
}

// ---- flushing and the end of input (the two basic runs of the executable)

TEST(ProcessInteractive, WritesTheWholeMenuBeforeReadingThenExitsOnZero) {
    ChildProcess game(Streams{});
    ASSERT_TRUE(game.readUntil(kMainMenuEnd)) << "menu so far: " << game.outputSoFar();
    EXPECT_EQ(game.outputSoFar(), kFullMainMenu);
    game.write("0\n");
    const Outcome outcome = game.finish({}, /*keepInputOpen=*/true);
    expectFarewellLast(outcome);
    EXPECT_EQ(outcome.out, std::string(kFullMainMenu) + "\n" + std::string(kFarewell) + "\n");
}

class TemporaryFile {
public:
    explicit TemporaryFile(std::string_view content) {
        std::string pattern = ::testing::TempDir() + "mud-battle-input-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        close(fd);
        path_ = pattern;
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TemporaryFile() { std::remove(path_.c_str()); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(ProcessEndOfInput, AFileEndingInTheMiddleOfAFightEndsWithTheFarewell) {
    // Tough level, goblin, two sword hits of 7 against its 40 health points.
    const TemporaryFile input("1\n3\n2\n3\n3\n");
    const Outcome outcome =
        run(Streams{Stream::File, Stream::Pipe, input.path()}, "", /*withFrozenClock=*/true);
    expectFarewellLast(outcome);
    const auto fightFrom = outcome.out.find("Welcome to your doom!");
    ASSERT_NE(fightFrom, std::string::npos);
    EXPECT_EQ(outcome.out.find("Congradulations"), std::string::npos);
    // The fight went on after the two attacks: the combat menu came once more.
    const auto lastAttack = outcome.out.rfind("You have inflicted 7 points of damage to the enemy");
    ASSERT_NE(lastAttack, std::string::npos);
    EXPECT_NE(outcome.out.find("0 - exit to initial menu", lastAttack), std::string::npos);
}

// ---- hostile input

TEST(ProcessHostileInput, RandomBytesEndWithTheFarewell) {
    std::mt19937_64 bits(20261222);
    const Outcome outcome = run(Streams{}, generated(k64MiB, [&](std::string& piece) {
                                    fillRandomly(piece, bits, 8, [](std::uint64_t byte) {
                                        return static_cast<char>(byte);
                                    });
                                }));
    expectFarewellLast(outcome);
}

// Peak memory of the game given just "0", the floor every run stands on.
long peakMemoryOfShortestSession() {
    const Outcome outcome = run(Streams{}, "0\n");
    expectFarewellLast(outcome);
    return outcome.peakMemoryKiB;
}

struct EndlessInputCase {
    const char* name;
    void (*fill)(std::string& piece, std::mt19937_64& bits);
};

constexpr auto kEndlessInputCases = std::to_array<EndlessInputCase>({
    {"OneRunOfDigits",
     [](std::string& piece, std::mt19937_64&) { piece.assign(piece.size(), '7'); }},
    {"BlanksAndLineEnds",
     [](std::string& piece, std::mt19937_64& bits) {
         fillRandomly(piece, bits, 1, [](std::uint64_t bit) { return bit == 0 ? ' ' : '\n'; });
     }},
});

class ProcessEndlessInput : public ::testing::TestWithParam<EndlessInputCase> {};

TEST_P(ProcessEndlessInput, EndsWithTheFarewellInTheMemoryOfAShortSession) {
    std::mt19937_64 bits(7);
    const Outcome outcome = run(
        Streams{}, generated(k64MiB, [&](std::string& piece) { GetParam().fill(piece, bits); }));
    expectFarewellLast(outcome);
    EXPECT_TRUE(outcome.inputAccepted) << "the game stopped reading before the end";
    const long floor = peakMemoryOfShortestSession();
    EXPECT_LE(outcome.peakMemoryKiB, floor + 1024) << "short session: " << floor << " KiB";
}

INSTANTIATE_TEST_SUITE_P(SixtyFourMiB, ProcessEndlessInput, ::testing::ValuesIn(kEndlessInputCases),
                         mud::testing::CaseName{});

// ---- standard streams closed, empty or full

struct InputStreamCase {
    const char* name;
    Stream in;
};

constexpr auto kInputStreamCases = std::to_array<InputStreamCase>({
    {"Closed", Stream::Closed},
    {"DevNull", Stream::DevNull},
});

class ProcessWithoutInput : public ::testing::TestWithParam<InputStreamCase> {};

TEST_P(ProcessWithoutInput, SaysFarewellAndExits) {
    const Outcome outcome = run(Streams{GetParam().in, Stream::Pipe, {}}, "");
    expectFarewellLast(outcome);
    EXPECT_EQ(outcome.out, std::string(kFullMainMenu) + "\n" + std::string(kFarewell) + "\n");
}

INSTANTIATE_TEST_SUITE_P(StandardInput, ProcessWithoutInput, ::testing::ValuesIn(kInputStreamCases),
                         mud::testing::CaseName{});

// A read that fails (a directory cannot be read: EISDIR, as a socket's
// ECONNRESET cannot) is the end of input, not an error of the game.
TEST(ProcessWithoutInput, AReadThatFailsIsTheEndOfInput) {
    const Outcome outcome = run(Streams{Stream::File, Stream::Pipe, ::testing::TempDir()}, "");
    expectFarewellLast(outcome);
    EXPECT_EQ(outcome.out, std::string(kFullMainMenu) + "\n" + std::string(kFarewell) + "\n");
}

struct OutputStreamCase {
    const char* name;
    Stream out;
    int error;  // what the first write fails with
};

constexpr auto kOutputStreamCases = std::to_array<OutputStreamCase>({
    {"Closed", Stream::Closed, EBADF},
    {"DevFull", Stream::DevFull, ENOSPC},
});

std::string writeErrorLine(int error) {
    return std::string("mud-battle: write error: ") + std::strerror(error) + "\n";
}

class ProcessWithBrokenOutput : public ::testing::TestWithParam<OutputStreamCase> {};

// A failed write ends the game at its first line, before it reads anything.
// Far more input than a pipe holds is offered: a game that played on would
// take it all, one that stopped at once refuses it.
TEST_P(ProcessWithBrokenOutput, StopsAtTheFirstWriteWithTheErrorAndStatusOne) {
    std::string input;
    for (int i = 0; i < 100'000; ++i) {
        input += i % 2 == 0 ? "2\n" : "9\n";
    }
    const Outcome outcome = run(Streams{Stream::Pipe, GetParam().out, {}}, input, true);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.err, writeErrorLine(GetParam().error));
    EXPECT_FALSE(outcome.inputAccepted) << "the game played on after the failed write";
}

INSTANTIATE_TEST_SUITE_P(StandardOutput, ProcessWithBrokenOutput,
                         ::testing::ValuesIn(kOutputStreamCases), mud::testing::CaseName{});

// A game started with SIGPIPE ignored finds its reader gone as a failed write:
// it stops there with the error and status 1, although its input stays open.
TEST(ProcessWithBrokenOutput, EndsWithTheErrorWhenItsReaderHasGoneAndSigpipeIsIgnored) {
    Streams streams;
    streams.ignoreBrokenPipe = true;
    ChildProcess game(streams);
    ASSERT_TRUE(game.readUntil(kMainMenuEnd));
    game.closeOutputReader();
    game.write("2\n");
    const Outcome outcome = game.finish({}, /*keepInputOpen=*/true);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.err, writeErrorLine(EPIPE));
}

// A reader that goes away, as `mud-battle | head -1` does, stops the game at
// its next line by the usual SIGPIPE, even while its input stays open.
TEST(ProcessWithBrokenOutput, EndsWhenItsReaderHasGone) {
    ChildProcess game(Streams{});
    ASSERT_TRUE(game.readUntil(kMainMenuEnd));
    game.closeOutputReader();
    game.write("2\n");
    const Outcome outcome = game.finish({}, /*keepInputOpen=*/true);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, SIGPIPE);
    EXPECT_EQ(outcome.err, "");
}

// ---- end of input after every token of a long game

struct Token {
    std::string_view text;
    bool failsItsRead;  // a failed read leaves its line to the next one
};

// Two won and lost fights with every action and refusal, the screens, an
// unlisted choice at each menu, a word and a number out of range. With the
// clock stood still every sword blow and every enemy strike hits.
constexpr auto kLongGame = std::to_array<Token>({
    {"1", false}, {"1", false}, {"2", false}, {"2", false},  {"1", false},    {"4", false},
    {"5", false}, {"6", false}, {"6", false}, {"7", false},  {"9", false},    {"3", false},
    {"3", false}, {"2", false}, {"3", false}, {"8", false},  {"1", false},    {"5", false},
    {"4", false}, {"1", false}, {"5", false}, {"3", false},  {"3", false},    {"3", false},
    {"1", false}, {"2", false}, {"1", false}, {"abc", true}, {"99999", true}, {"0", false},
});
// Input that ends leaves at most this many prompts: one that finds the end,
// and the zeros that leave the fight, the setup and the main menu.
constexpr int kPromptsAfterEnd = 4;

TEST(ProcessEndOfInput, EndsWithinAFewPromptsAfterEveryTokenOfALongGame) {
    for (std::size_t cut = 0; cut <= std::size(kLongGame); ++cut) {
        std::string input;
        int failedReads = 0;
        for (std::size_t i = 0; i < cut; ++i) {
            input += std::string(kLongGame[i].text) + (i + 1 < cut ? "\n" : "");
            failedReads += kLongGame[i].failsItsRead ? 1 : 0;
        }
        for (const bool lineEndAfterCut : {false, true}) {
            SCOPED_TRACE("cut after token " + std::to_string(cut) +
                         (lineEndAfterCut ? " and its line end" : ""));
            const auto typed = input + (lineEndAfterCut && cut > 0 ? "\n" : "");
            const Outcome outcome = run(Streams{}, typed, /*withFrozenClock=*/true);
            expectFarewellLast(outcome);
            EXPECT_LE(promptsIn(outcome.out),
                      static_cast<int>(cut) + failedReads + kPromptsAfterEnd);
        }
    }
}

TEST(ProcessEndOfInput, TheLongGamePlaysBothFightsToTheirEnds) {
    std::string input;
    for (const auto& token : kLongGame) {
        input += std::string(token.text) + "\n";
    }
    const Outcome outcome = run(Streams{}, input, /*withFrozenClock=*/true);
    expectFarewellLast(outcome);
    EXPECT_NE(outcome.out.find("Congradulations! You won!"), std::string::npos);
    EXPECT_NE(outcome.out.find("The dragon uses your femur"), std::string::npos);
    // One prompt a token, but for the 9 that the other-number branch reads unprompted.
    EXPECT_EQ(promptsIn(outcome.out), static_cast<int>(std::size(kLongGame)) - 1);
}

// ---- descriptors in non-blocking mode, as another program may leave them

// The tokens, one a line.
std::string typedLines(std::span<const Token> tokens) {
    std::string input;
    for (const Token& token : tokens) {
        input += std::string(token.text) + "\n";
    }
    return input;
}

// Standard input a pipe in non-blocking mode, empty whenever the game comes to
// read it: at the main menu, and again at the first combat menu. The game
// waits for the lines each time and plays them exactly as from a blocking pipe.
TEST(ProcessNonBlocking, AnInputPipeEmptyUntilLinesArriveLaterPlaysAsABlockingOne) {
    constexpr std::size_t kUpToTheFight = 3;  // begin combat, easy, goblin
    const std::string opening = typedLines(std::span(kLongGame).first(kUpToTheFight));
    const std::string rest = typedLines(std::span(kLongGame).subspan(kUpToTheFight));
    const Outcome blocking = run(Streams{}, opening + rest, /*withFrozenClock=*/true);
    expectFarewellLast(blocking);

    Streams streams;
    streams.nonBlockingInput = true;
    ChildProcess game(streams, /*withFrozenClock=*/true);
    // Each time, the lines are sent only once the game found the pipe empty
    // and sits waiting for it.
    ASSERT_TRUE(game.readUntil(kMainMenuEnd));
    ASSERT_TRUE(game.awaitPoll()) << "the game did not wait at the main menu";
    game.write(opening);
    ASSERT_TRUE(game.readUntil(kPromptEnds[3])) << "output so far: " << game.outputSoFar();
    ASSERT_TRUE(game.awaitPoll()) << "the game did not wait at the combat menu";
    game.write(rest);
    const Outcome outcome = game.finish();
    expectFarewellLast(outcome);
    EXPECT_EQ(outcome.out, blocking.out);
}

// Standard output a pipe in non-blocking mode, already full when the game
// first writes and drained as it goes: every line still arrives, whole and
// in order.
TEST(ProcessNonBlocking, AFullOutputPipeIsWaitedOnAndGetsEveryLine) {
    std::string input;
    for (int i = 0; i < 5000; ++i) {
        input += "2 3\n";
    }
    const Outcome blocking = run(Streams{}, input, /*withFrozenClock=*/true);
    expectFarewellLast(blocking);
    ASSERT_GT(blocking.out.size(), 1U << 20U) << "too little output to fill a pipe";

    Streams streams;
    streams.nonBlockingOutput = true;
    streams.fillOutputFirst = true;
    ChildProcess game(streams, /*withFrozenClock=*/true);
    ASSERT_TRUE(game.awaitPoll()) << "the game never waited for room";
    game.write(input);
    Outcome outcome = game.finish();
    const auto filled = outcome.out.find_first_not_of('x');
    ASSERT_NE(filled, std::string::npos);
    EXPECT_GE(filled, 4096U) << "the pipe was not full";
    outcome.out.erase(0, filled);
    expectFarewellLast(outcome);
    EXPECT_EQ(outcome.out, blocking.out);
}

}  // namespace
}  // namespace mud::process
