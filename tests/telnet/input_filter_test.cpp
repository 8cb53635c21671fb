// The telnet input filter over a table of streams: every command it knows,
// the two options the game offers from either state, what a front leaves of
// a Synch, the control sequences of a terminal's keys; each stream whole,
// split in two at every byte and squeezed through the smallest buffers; a
// subnegotiation that never ends and floods in fixed buffers.
#include "served/input_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "served/connection.h"
#include "served/telnet_commands.h"
#include "support/case_name.h"

namespace mud::served {
namespace {

using namespace std::string_view_literals;

struct FilterCase {
    const char* name;
    std::string_view input;
    std::string_view data;     // what reaches the game
    std::string_view replies;  // what the player is answered
    bool ended;                // the game's input has ended
    // The offers sent before the stream, and the end of record's and GMCP's
    // states after it.
    bool offered = false;
    std::array<OptionState, 2> options{};
};

constexpr auto kOff = OptionState::Off;
constexpr auto kOffered = OptionState::Offered;
constexpr auto kOn = OptionState::On;

// "\xff" is IAC; the other commands by name below, as string pieces.
#define IAC "\xff"
#define SE "\xf0"
#define SB "\xfa"
#define WILL "\xfb"
#define WONT "\xfc"
#define DO "\xfd"
#define DONT "\xfe"
#define TM "\x06"
#define EOR_OPTION "\x19"
#define GMCP "\xc9"
#define AYT_ANSWER "\r\n[Yes]\r\n"

constexpr auto kFilterCases = std::to_array<FilterCase>({
    // Plain bytes pass as they are.
    {"PlainLine", "1\r\n"sv, "1\r\n"sv, ""sv, false},
    {"LineFeedOnly", "3\n4\n"sv, "3\n4\n"sv, ""sv, false},
    {"EveryKindOfPlainByte", "\x01\t\x7f\x80\xfe z\x05"sv, "\x01\t\x7f\x80\xfe z\x05"sv, ""sv,
     false},
    {"NulAlonePasses", "1\0 2"sv, "1\0 2"sv, ""sv, false},
    {"NulAfterLineFeedPasses", "1\r\n\0"sv, "1\r\n\0"sv, ""sv, false},
    // CR NUL is a bare CR.
    {"CarriageReturnNul", "1\r\0"sv, "1\r"sv, ""sv, false},
    {"CarriageReturnNulTwice", "\r\0\r\0"sv, "\r\r"sv, ""sv, false},
    {"CarriageReturnThenCarriageReturnNul", "\r\r\0"sv, "\r\r"sv, ""sv, false},
    {"CarriageReturnNulNul", "\r\0\0"sv, "\r\0"sv, ""sv, false},
    {"CommandBetweenCarriageReturnAndNul", "\r" IAC "\xf1\0"sv, "\r\0"sv, ""sv, false},
    // IAC IAC is a data byte 255.
    {"DoubledIac", "a" IAC IAC "b"sv,
     "a\xff"
     "b"sv,
     ""sv, false},
    {"DoubledIacTwice", IAC IAC IAC IAC ""sv, "\xff\xff"sv, ""sv, false},
    {"DoubledIacAfterCarriageReturn", "\r" IAC IAC ""sv, "\r\xff"sv, ""sv, false},
    // DO is refused with WONT, WILL with DONT; DONT and WONT need no answer.
    {"DoEcho", IAC DO "\x01"sv, ""sv, IAC WONT "\x01"sv, false},
    {"DoSuppressGoAhead",
     "2" IAC DO "\x03"
     "3"sv,
     "23"sv, IAC WONT "\x03"sv, false},
    {"WillWindowSize", IAC WILL "\x1f"sv, ""sv, IAC DONT "\x1f"sv, false},
    {"WillTerminalType", IAC WILL "\x18"sv, ""sv, IAC DONT "\x18"sv, false},
    {"WillLinemode", IAC WILL "\x22"sv, ""sv, IAC DONT "\x22"sv, false},
    {"DoOptionTwoFiftyFive", IAC DO IAC ""sv, ""sv, IAC WONT IAC ""sv, false},
    {"DoOptionZero", IAC DO "\0"sv, ""sv, IAC WONT "\0"sv, false},
    {"DontAndWontUnanswered", IAC DONT "\x01" IAC WONT "\x03" IAC DONT TM IAC WONT TM ""sv, ""sv,
     ""sv, false},
    {"SeveralNegotiationsInARow", IAC DO "\x01" IAC WILL "\x03" IAC DO "\x03"sv, ""sv,
     IAC WONT "\x01" IAC DONT "\x03" IAC WONT "\x03"sv, false},
    // The timing mark is the one option promised.
    {"DoTimingMark", "5\r\n" IAC DO TM ""sv, "5\r\n"sv, IAC WILL TM ""sv, false},
    {"WillTimingMark", IAC WILL TM ""sv, ""sv, IAC DONT TM ""sv, false},
    // Subnegotiations are dropped whole.
    {"Subnegotiation", "a" IAC SB "\x18\0xterm" IAC SE "b"sv, "ab"sv, ""sv, false},
    {"SubnegotiationWithDoubledIac", IAC SB "\x1f\0" IAC IAC "\0\x18" IAC SE "c"sv, "c"sv, ""sv,
     false},
    {"SubnegotiationWithCommandBytesInside", IAC SB "\x18" DO TM "\xf4\r\0" IAC SE "d"sv, "d"sv,
     ""sv, false},
    {"SubnegotiationEndedByAnotherCommand", IAC SB "\x18x" IAC "\xf4"sv, ""sv, ""sv, true},
    {"SubnegotiationEndedByNegotiation",
     IAC SB "\x18x" IAC DO "\x01"
            "e"sv,
     "e"sv, IAC WONT "\x01"sv, false},
    {"EmptySubnegotiation", IAC SB IAC SE "f"sv, "f"sv, ""sv, false},
    // IP, BRK, ABORT and EOF end the game's input; later data goes nowhere.
    {"InterruptProcess",
     "1\r\n" IAC "\xf4"
     "2\r\n"sv,
     "1\r\n"sv, ""sv, true},
    {"Break",
     "1\r\n" IAC "\xf3"
     "2\r\n"sv,
     "1\r\n"sv, ""sv, true},
    {"Abort",
     "1\r\n" IAC "\xee"
     "2\r\n"sv,
     "1\r\n"sv, ""sv, true},
    {"EndOfFile",
     "1\r\n" IAC "\xec"
     "2\r\n"sv,
     "1\r\n"sv, ""sv, true},
    // Ctrl-D ends it too, after whatever came before it on its line.
    {"ControlDOnALineOfItsOwn",
     "2\r\n\x04"
     "3\r\n"sv,
     "2\r\n"sv, ""sv, true},
    {"ControlDFirstOfAll", "\x04"sv, ""sv, ""sv, true},
    {"ControlDAfterPartOfALine",
     "12\x04"
     "3\r\n"sv,
     "12"sv, ""sv, true},
    {"ControlDAfterCarriageReturn", "1\r\x04\0"sv, "1\r"sv, ""sv, true},
    {"ControlDThenTimingMark", "\x04" IAC DO TM ""sv, ""sv, IAC WILL TM ""sv, true},
    {"ControlDInsideSubnegotiationIsItsData", IAC SB "\x18\x04" IAC SE "1"sv, "1"sv, ""sv, false},
    {"ControlDAfterALeftoverIac",
     IAC "\x04"
         "1"sv,
     ""sv, ""sv, true},
    {"ControlCOfTelnet", "3" IAC "\xf4" IAC DO TM ""sv, "3"sv, IAC WILL TM ""sv, true},
    {"AnsweredAfterTheEnd", IAC "\xf4" IAC DO "\x01" IAC "\xf6" IAC IAC ""sv, ""sv,
     IAC WONT "\x01" AYT_ANSWER ""sv, true},
    // AYT is answered where the player can see it.
    {"AreYouThere",
     "1" IAC "\xf6"
     "2"sv,
     "12"sv, AYT_ANSWER ""sv, false},
    // The other commands are dropped.
    {"NoOperation",
     "1" IAC "\xf1"
     "2"sv,
     "12"sv, ""sv, false},
    {"GoAhead",
     "1" IAC "\xf9"
     "2"sv,
     "12"sv, ""sv, false},
    {"EraseCharacter",
     "12" IAC "\xf7"
     "3"sv,
     "123"sv, ""sv, false},
    {"EraseLine",
     "12" IAC "\xf8"
     "3"sv,
     "123"sv, ""sv, false},
    {"DataMark",
     "1" IAC "\xf2"
     "2"sv,
     "12"sv, ""sv, false},
    // A Synch through a front that drops urgent data: its DM comes alone.
    {"DataMarkAlone",
     "3\r\n\xf2"
     "2\r\n"sv,
     "3\r\n2\r\n"sv, ""sv, false},
    {"DataMarkAloneInsideALine",
     "1\xf2"
     "2\r\n"sv,
     "12\r\n"sv, ""sv, false},
    {"DataMarkAloneBetweenCarriageReturnAndNul", "\r\xf2\0"sv, "\r\0"sv, ""sv, false},
    {"DataMarkAloneAfterTheEnd", "\x04\xf2" IAC DO TM ""sv, ""sv, IAC WILL TM ""sv, true},
    {"DataMarkInsideSubnegotiationIsItsData", IAC SB "\x18\xf2" IAC SE "1"sv, "1"sv, ""sv, false},
    {"DataMarkAsAnOption",
     IAC DO "\xf2"
            "1"sv,
     "1"sv, IAC WONT "\xf2"sv, false},
    {"AbortOutput",
     "1" IAC "\xf5"
     "2"sv,
     "12"sv, ""sv, false},
    {"Suspend", "1" IAC "\xed" IAC DO TM "2"sv, "12"sv, IAC WILL TM ""sv, false},
    {"EndOfRecord",
     "1" IAC "\xef"
     "2"sv,
     "12"sv, ""sv, false},
    {"EndOfNoSubnegotiation", "1" IAC SE "2"sv, "12"sv, ""sv, false},
    // A Synch through a front that dropped its DM as urgent data: the IAC
    // comes before the player's next byte, which names no command and is
    // kept, the IAC dropped.
    {"ByteThatNamesNoCommand",
     "1" IAC "\x01" IAC "\0" IAC "\xeb"
     "2"sv,
     "1\x01\0\xeb"
     "2"sv,
     ""sv, false},
    {"SynchThatLostItsDataMark", "3\r\n" IAC "2\r\n"sv, "3\r\n2\r\n"sv, ""sv, false},
    {"LeftoverIacBeforeCarriageReturnNul", "1" IAC "\r\0"sv, "1\r"sv, ""sv, false},
    {"LeftoverIacBeforeAnArrowKey", IAC "\x1b[A2\r\n"sv, "2\r\n"sv, ""sv, false},
    // The keys that send a terminal's control sequences (arrows, Home,
    // Delete, function keys, in CSI or SS3 form) are dropped whole; the
    // line they stood on reads as if they had not been pressed.
    {"ArrowUpThenEnter", "\x1b[A\r\n"sv, "\r\n"sv, ""sv, false},
    {"ArrowsInsideALine", "1\x1b[D\x1b[C2\r\n"sv, "12\r\n"sv, ""sv, false},
    {"ApplicationCursorKey", "\x1bOB3\r\n"sv, "3\r\n"sv, ""sv, false},
    {"SequencesWithParameters", "\x1b[1;5C\x1b[3~\x1b[15~\x1b[?25h4"sv, "4"sv, ""sv, false},
    {"FunctionKeyBySingleShift", "\x1bOP\x1bO2Q5"sv, "5"sv, ""sv, false},
    {"CommandInsideASequence",
     "\x1b[" IAC "\xf1" IAC "\xf6"
     "A2"sv,
     "2"sv, AYT_ANSWER ""sv, false},
    // A sequence broken off by a byte that belongs to none ends there; that
    // byte passes, so no line end is ever lost to one.
    {"SequenceBrokenByALineEnd", "\x1b[1\r\n"sv, "\r\n"sv, ""sv, false},
    {"SequenceBrokenByAnotherOne", "\x1b[\x1b[B5"sv, "5"sv, ""sv, false},
    {"SequenceBrokenByControlD", "\x1b[2\x04"sv, ""sv, ""sv, true},
    // An ESC that begins no sequence (the Escape key, Alt with a key) is the
    // player's, and passes with the byte after it.
    {"EscapeThenLineEnd", "\x1b\r\n"sv, "\x1b\r\n"sv, ""sv, false},
    {"EscapeBeforeADigit",
     "\x1b"
     "1\r\n"sv,
     "\x1b"
     "1\r\n"sv,
     ""sv, false},
    {"TwoEscapesThenASequence", "\x1b\x1b[A6"sv,
     "\x1b"
     "6"sv,
     ""sv, false},
    {"EscapeThenDoubledIac", "\x1b" IAC IAC ""sv, "\x1b\xff"sv, ""sv, false},
    {"EscapeThenCarriageReturnNul", "\x1b\r\0"sv, "\x1b\r"sv, ""sv, false},
    // One that the end of the stream cuts off waits for the rest.
    {"EscapeAtTheEnd", "1\x1b"sv, "1"sv, ""sv, false},
    {"SequenceAtTheEnd", "1\x1b[2"sv, "1"sv, ""sv, false},
    // The offered options: the client's DO turns one on, and its DONT off,
    // unanswered; a change of mind is answered, anything else is not.
    {"OffersUnanswered", "1"sv, "1"sv, ""sv, false, true, {kOffered, kOffered}},
    {"DoBothOffered", IAC DO EOR_OPTION IAC DO GMCP ""sv, ""sv, ""sv, false, true, {kOn, kOn}},
    {"DontBothOffered",
     IAC DONT GMCP IAC DONT EOR_OPTION ""sv,
     ""sv,
     ""sv,
     false,
     true,
     {kOff, kOff}},
    {"DoOneDontTheOther",
     IAC DO GMCP IAC DONT EOR_OPTION ""sv,
     ""sv,
     ""sv,
     false,
     true,
     {kOff, kOn}},
    {"DoTwice", IAC DO GMCP IAC DO GMCP ""sv, ""sv, ""sv, false, true, {kOffered, kOn}},
    {"DoThenDont",
     IAC DO GMCP IAC DONT GMCP ""sv,
     ""sv,
     IAC WONT GMCP ""sv,
     false,
     true,
     {kOffered, kOff}},
    {"DontThenDo",
     IAC DONT EOR_OPTION IAC DO EOR_OPTION ""sv,
     ""sv,
     IAC WILL EOR_OPTION ""sv,
     false,
     true,
     {kOn, kOffered}},
    {"DoUnoffered", IAC DO GMCP ""sv, ""sv, IAC WILL GMCP ""sv, false, false, {kOff, kOn}},
    {"DontUnoffered", IAC DONT GMCP ""sv, ""sv, ""sv, false, false, {kOff, kOff}},
    // The client's own side of them is refused as any option is.
    {"WillGmcp",
     IAC WILL GMCP IAC WONT EOR_OPTION ""sv,
     ""sv,
     IAC DONT GMCP ""sv,
     false,
     true,
     {kOffered, kOffered}},
    // What a MUD client sends over GMCP is dropped, an unended one too.
    {"GmcpFromTheClient",
     IAC DO GMCP IAC SB GMCP "Core.Hello {\"client\":\"x\"}" IAC SE IAC SB GMCP
                             "Core.Supports.Set [\"Char 1\"]" IAC SE "1\r\n" IAC SB GMCP
                             "Core.Ping" IAC IAC IAC "\xf1"
                             "2"sv,
     "1\r\n2"sv,
     ""sv,
     false,
     true,
     {kOffered, kOn}},
    {"GmcpFromTheClientEndedByDont",
     IAC SB GMCP "Char.Login" IAC DONT GMCP ""sv,
     ""sv,
     ""sv,
     false,
     true,
     {kOffered, kOff}},
    // A command cut off at the end of the stream waits for the rest.
    {"IacAtTheEnd", "1" IAC ""sv, "1"sv, ""sv, false},
    {"VerbAtTheEnd", "1" IAC DO ""sv, "1"sv, ""sv, false},
});

#undef IAC
#undef SE
#undef SB
#undef WILL
#undef WONT
#undef DO
#undef DONT
#undef TM
#undef EOR_OPTION
#undef GMCP
#undef AYT_ANSWER

struct Filtered {
    std::string data;
    std::string replies;
    bool ended = false;
};

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The sizes of the buffers the filter writes into.
struct Room {
    std::size_t data;
    std::size_t replies;
};

// Feeds the filter read by read through buffers of the given sizes, and
// collects everything it wrote.
class FilterRun {
public:
    FilterRun(Room room, bool offered) : data_(room.data), replies_(room.replies) {
        if (offered) {
            std::array<std::uint8_t, kOffersSize> offers{};
            EXPECT_EQ(offerOptions(state_, offers), offers.size());
            EXPECT_EQ(std::string(offers.begin(), offers.end()), "\xff\xfb\x19\xff\xfb\xc9");
        }
    }

    void feed(std::string_view input) {
        auto rest = bytesOf(input);
        while (!rest.empty()) {
            const FilterStep step = filterInput(state_, rest, {data_, replies_});
            ASSERT_GT(step.consumed, 0U) << "no progress";
            // One byte more for an ESC held from the step before.
            ASSERT_LE(step.dataSize, step.consumed + 1);
            rest = rest.subspan(step.consumed);
            out_.data.append(reinterpret_cast<const char*>(data_.data()), step.dataSize);
            out_.replies.append(reinterpret_cast<const char*>(replies_.data()), step.replySize);
        }
        out_.ended = state_.inputEnded;
    }

    [[nodiscard]] const Filtered& result() const { return out_; }
    [[nodiscard]] const FilterState& state() const { return state_; }

private:
    FilterState state_;
    std::vector<std::uint8_t> data_;
    std::vector<std::uint8_t> replies_;
    Filtered out_;
};

constexpr std::size_t kAmpleRoom = 4096;

void expectFiltered(const FilterRun& run, const FilterCase& c) {
    EXPECT_EQ(run.result().data, c.data);
    EXPECT_EQ(run.result().replies, c.replies);
    EXPECT_EQ(run.result().ended, c.ended);
    EXPECT_EQ(run.state().offered, c.options);
    EXPECT_EQ(isOn(run.state(), kEndOfRecordOption), c.options[0] == kOn);
    EXPECT_EQ(isOn(run.state(), kGmcpOption), c.options[1] == kOn);
}

class FilterStream : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterStream, InOneRead) {
    FilterRun run({kAmpleRoom, kAmpleRoom}, GetParam().offered);
    run.feed(GetParam().input);
    expectFiltered(run, GetParam());
}

TEST_P(FilterStream, SplitInTwoReadsAtEveryByte) {
    const FilterCase& c = GetParam();
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut));
        FilterRun run({kAmpleRoom, kAmpleRoom}, c.offered);
        run.feed(c.input.substr(0, cut));
        run.feed(c.input.substr(cut));
        expectFiltered(run, c);
    }
}

TEST_P(FilterStream, ThroughTheSmallestBuffers) {
    FilterRun run({kDataRoomNeeded, kLongestReply}, GetParam().offered);
    run.feed(GetParam().input);
    expectFiltered(run, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, FilterStream, ::testing::ValuesIn(kFilterCases),
                         mud::testing::CaseName{});

TEST(FilterTable, EveryCommandByteHasACase) {
    for (const TelnetCommand& command : kTelnetCommands) {
        const std::string sequence{static_cast<char>(kIac), static_cast<char>(command.code)};
        bool covered = false;
        for (const FilterCase& c : kFilterCases) {
            covered = covered || c.input.find(sequence) != std::string_view::npos;
        }
        EXPECT_TRUE(covered) << command.name;
    }
}

// The connection's own sizes: a read, data as large, and its room for replies.

TEST(FilterSubnegotiation, ThatNeverEndsDropsEverythingInConstantMemory) {
    FilterRun run({kReadSize, kReplyRoom}, false);
    run.feed("1\r\n\xff\xfa\x18"sv);
    // Anything but IAC, and IAC doubled now and then, for 16 MiB.
    std::string block(kReadSize, 'x');
    block[100] = '\r';
    block[101] = '\0';
    block[200] = '\xff';
    block[201] = '\xff';
    for (int read = 0; read < (16 << 20) / static_cast<int>(kReadSize); ++read) {
        run.feed(block);
    }
    EXPECT_EQ(run.state().phase, FilterPhase::Subnegotiation);
    EXPECT_EQ(run.result().data, "1\r\n");
    EXPECT_EQ(run.result().replies, "");
    // Once it does end, the game hears the player again.
    run.feed(
        "\xff\xf0"
        "2\r\n"sv);
    EXPECT_EQ(run.result().data, "1\r\n2\r\n");
    EXPECT_FALSE(run.result().ended);
}

TEST(FilterFlood, OfNegotiationIsAnsweredInFullThroughFixedBuffers) {
    // Every read of the flood holds more answers than the reply buffer.
    std::string block;
    while (block.size() + 8 <= kReadSize) {
        block += "\xff\xfd\x01\xff\xfb\x1f\xff\xf6"sv;
    }
    FilterState state;
    std::array<std::uint8_t, kReadSize> data{};
    std::array<std::uint8_t, kReplyRoom> replies{};
    std::size_t repliesBytes = 0;
    std::size_t steps = 0;
    constexpr int kReads = 4096;  // 16 MiB
    for (int read = 0; read < kReads; ++read) {
        auto rest = bytesOf(block);
        while (!rest.empty()) {
            const FilterStep step = filterInput(state, rest, {data, replies});
            ASSERT_GT(step.consumed, 0U);
            ASSERT_EQ(step.dataSize, 0U);
            ASSERT_LE(step.replySize, replies.size());
            rest = rest.subspan(step.consumed);
            repliesBytes += step.replySize;
            ++steps;
        }
    }
    const std::size_t perRead = block.size() / 8 * (3 + 3 + kAreYouThereAnswer.size());
    EXPECT_EQ(repliesBytes, perRead * kReads);
    EXPECT_GT(steps, static_cast<std::size_t>(kReads));  // the reply buffer filled, over and over
}

TEST(FilterFlood, OfPlainBytesPassesUnchanged) {
    std::string block(kReadSize, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) {
        // Every byte but IAC, CR, Ctrl-D and DM, NUL among them, and ESC
        // never before a byte that begins a control sequence.
        const std::size_t byte = i % 254;
        block[i] = static_cast<char>(byte == 13 || byte == 4 || byte == kDataMark ? 14 : byte);
    }
    FilterRun run({kReadSize, kReplyRoom}, false);
    constexpr int kReads = 1024;
    for (int read = 0; read < kReads; ++read) {
        run.feed(block);
    }
    ASSERT_EQ(run.result().data.size(), block.size() * kReads);
    EXPECT_EQ(run.result().data.substr(0, block.size()), block);
    EXPECT_EQ(run.result().data.substr(block.size() * (kReads - 1)), block);
    EXPECT_EQ(run.result().replies, "");
}

}  // namespace
}  // namespace mud::served
