// The game's record as text: every byte of input and every clock reading
// comes back from its pieces as it went in; records are checked strictly,
// with one spelling for each thing; and a replay hands its events over in
// order and holds the game's text to the screen's bytes and hash.
#include "served/game_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "served/replay.h"
#include "support/case_name.h"

namespace mud::served {
namespace {

// The braces evaluate from left to right, so startPiece has filled the room by the time the string
// copies from it. The count it returns cuts off the unused end of the room.
std::string startOf(std::time_t start) {
    std::array<char, kStartPieceCapacity> room{};
    return {room.data(), startPiece(start, room)};
}

// The delta counts from the reading before it, or from the record's start for the first one.
std::string readingOf(std::int64_t delta) {
    std::array<char, kReadingPieceCapacity> room{};
    return {room.data(), readingPiece(delta, room)};
}

std::string inputOf(std::string_view input) {
    // The room is made for the longest spelling of every byte, then cut to what inputPiece wrote.
    // The piece is written while its argument is evaluated, before resize shortens the string.
    std::string room(input.size() * kInputSignsPerByte, '\0');
    room.resize(inputPiece(input, room));
    return room;
}

// Every event of a checked record, input joined into runs: "I:bytes" or "R:delta".
std::vector<std::string> eventsOf(std::string_view events, std::size_t roomSize = 4096) {
    // The events must come from a record that parseRecord has taken, since the loop stops at
    // nothing but an End event.
    std::vector<std::string> found;
    std::vector<std::uint8_t> room(roomSize);
    for (std::size_t at = 0;;) {
        const Event event = nextEvent(events, at, room);
        if (event.kind == EventKind::End) {
            return found;
        }
        if (event.kind == EventKind::Reading) {
            found.push_back("R:" + std::to_string(event.delta));
        } else {
            // Just the first event.size bytes belong to this event; what lies after them in the
            // room may be left from an earlier one.
            const std::string bytes(room.begin(), room.begin() + static_cast<long>(event.size));
            // Joining neighbouring runs makes the result independent of roomSize. With a room of
            // 7, the 256 different bytes need at least 37 events, yet they come out as one "I:"
            // entry.
            if (!found.empty() && found.back().starts_with("I:")) {
                found.back() += bytes;
            } else {
                found.push_back("I:" + bytes);
            }
        }
        // The position moves by signs of the record, not by bytes handed over: "~0D" is three
        // signs for one byte.
        at += event.consumed;
    }
}

TEST(GameRecord, PiecesSpellEachThingAsTheFormatSays) {
    EXPECT_EQ(startOf(1'767'225'600), "1:1767225600:");
    EXPECT_EQ(readingOf(0), "a");
    EXPECT_EQ(readingOf(24), "y");
    // 24 is the last delta with a letter of its own. From 25 on, and for anything below zero, the
    // number is written out between z and a semicolon.
    EXPECT_EQ(readingOf(25), "z25;");
    EXPECT_EQ(readingOf(-1), "z-1;");
    EXPECT_EQ(inputOf("3\n"), "3.");
    EXPECT_EQ(inputOf("+1 -2\r\n"), "+1 -2~0D.");
    // The length of 6 keeps the closing zero byte, which would otherwise end the string.
    // Lower-case letters stand for readings, the dot for a line end and the tilde for an escape,
    // so as typed bytes they all have to be escaped.
    EXPECT_EQ(inputOf(std::string("a.~z\xff\0", 6)), "~61~2E~7E~7A~FF~00");
}

TEST(GameRecord, EveryByteAndReadingComesBackAsItWent) {
    std::string input;
    for (int byte = 0; byte < 256; ++byte) {
        input += static_cast<char>(byte);
    }
    // The deltas add up to readings of 1003, 3 and 103. They must not sink below zero on the way,
    // or parseRecord refuses the record.
    const std::string record = startOf(1000) + inputOf(input) + readingOf(3) + readingOf(-1000) +
                               readingOf(100) + inputOf("2\n");
    ParsedRecord parsed;
    ASSERT_EQ(parseRecord(record, parsed), Refusal::None) << record;
    EXPECT_EQ(parsed.start, 1000);
    const std::vector<std::string> expected{"I:" + input, "R:3", "R:-1000", "R:100", "I:2\n"};
    EXPECT_EQ(eventsOf(parsed.events), expected);
    // A room smaller than a run takes it in parts, the same bytes in all.
    EXPECT_EQ(eventsOf(parsed.events, 7), expected);
}

// One record and the answer parseRecord owes it. Many refused rows are second spellings: z7; is
// already h, ~33 is already 3, and ~0A is already the dot. Readings are held to the same range as
// the start, 0 to 1000000000000, so 10 with -11 falls below it and the greatest start with b,
// which adds 1, goes past it.
struct RecordCase {
    const char* name;
    std::string text;
    Refusal refusal;
};

// clang-format off
const std::vector<RecordCase> kRecordCases = {
    {"NoEvents", "1:1000:", Refusal::None},
    {"ATurn", "1:1000:3.ca", Refusal::None},
    {"EveryLiteral", "1:0:0123456789+- .", Refusal::None},
    {"ALongDelta", "1:1000:z100;z-100;", Refusal::None},
    {"Empty", "", Refusal::Malformed},
    {"NoVersion", ":1000:", Refusal::Malformed},
    {"AWordForAVersion", "one:1000:", Refusal::Malformed},
    {"AnotherVersion", "2:1000:3.", Refusal::OtherVersion},
    {"AVersionWithALeadingZero", "01:1000:", Refusal::OtherVersion},
    {"NoStart", "1::", Refusal::Malformed},
    {"AStartWithALeadingZero", "1:01:", Refusal::Malformed},
    {"ANegativeStart", "1:-5:", Refusal::Malformed},
    {"AStartBeyondTheCalendar", "1:1000000000001:", Refusal::Malformed},
    {"NoColonAfterTheStart", "1:1000", Refusal::Malformed},
    {"AnUnknownSign", "1:1000:3!", Refusal::Malformed},
    {"ALineEndItself", "1:1000:3\n", Refusal::Malformed},
    {"AByteCutShort", "1:1000:~4", Refusal::Malformed},
    {"AByteInLowerCase", "1:1000:~ff", Refusal::Malformed},
    {"AByteWithASignOfItsOwn", "1:1000:~33", Refusal::Malformed},
    {"ALineEndAsAByte", "1:1000:~0A", Refusal::Malformed},
    {"ALongDeltaCutShort", "1:1000:z12", Refusal::Malformed},
    {"ALongDeltaWithALetter", "1:1000:z7;", Refusal::Malformed},
    {"ALongDeltaOfZero", "1:1000:z0;", Refusal::Malformed},
    {"MinusZero", "1:1000:z-0;", Refusal::Malformed},
    {"ALeadingZero", "1:1000:z025;", Refusal::Malformed},
    {"ALongDeltaWithoutDigits", "1:1000:z;", Refusal::Malformed},
    {"AReadingBeforeTheCalendar", "1:10:z-11;", Refusal::Malformed},
    {"AReadingBeyondIt", "1:1000000000000:b", Refusal::Malformed},
    {"TooLong", "1:1000:" + std::string(kRecordCapacity, '3'), Refusal::TooLong},
};
// clang-format on

class RecordForm : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordForm, IsTakenOrRefused) {
    ParsedRecord parsed;
    EXPECT_EQ(parseRecord(GetParam().text, parsed), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordForm, ::testing::ValuesIn(kRecordCases),
                         mud::testing::CaseName{});

TEST(GameRecord, TheLongestRecordIsTaken) {
    const std::string head = "1:1000:";
    ParsedRecord parsed;
    // The head's own signs count towards the capacity, and a record of exactly that length still
    // passes.
    EXPECT_EQ(parseRecord(head + std::string(kRecordCapacity - head.size(), '3'), parsed),
              Refusal::None);
}

TEST(GameRecord, TheFirstLineNamesTheScreenAndTheRecord) {
    ResumeRequest request;
    // ASSERT stops the test here, because the fields mean nothing when the line was not taken.
    ASSERT_TRUE(parseResumeLine("Game.Resume 1046 b2e42c95 1:40:3.", request));
    EXPECT_EQ(request.shown, 1046U);
    EXPECT_EQ(request.hash, 0xb2e42c95U);
    EXPECT_EQ(request.record, "1:40:3.");
    for (const std::string_view line :
         {"Game.Resume", "Game.Resume ", "Game.Resume 1046 b2e42c95", "Game.Resume 1046 b2e42c9 x",
          "Game.Resume 1046 B2E42C95 x", "Game.Resume 01 b2e42c95 x", "Game.Resume -1 b2e42c95 x",
          "Game.Resume 1046  b2e42c95 x", "Game.Resumes 1 b2e42c95 x", "Char.Vitals {}"}) {
        // The lines fail for different reasons: missing parts, seven hash digits, capitals, a
        // leading zero, a sign, a double space, or another first word. The request still holds
        // values from the good line, so the return value alone is checked.
        EXPECT_FALSE(parseResumeLine(line, request)) << line;
    }
}

TEST(GameRecord, RefusalLinesFitALineOfTheConnectionsOwn) {
    for (const std::string_view line : kRefusalLines) {
        EXPECT_LE(line.size(), 128U) << line;
    }
}

// ---- the replay

constexpr std::uint32_t hashOf(std::string_view bytes) {
    // The cast keeps bytes from 0x80 up in the range 128 to 255 where plain char is signed.
    return std::accumulate(bytes.begin(), bytes.end(), kHashStart, [](std::uint32_t hash, char c) {
        return hashByte(hash, static_cast<std::uint8_t>(c));
    });
}

// The well-known values of FNV-1a, as the page computes them too.
static_assert(hashOf("") == 0x811c9dc5U);
// One byte is enough to pin the order of the steps, exclusive-or before multiply; the empty text
// would pass with any step.
static_assert(hashOf("a") == 0xe40c292cU);
static_assert(hashOf("foobar") == 0xbf9cf968U);

// A replay begun from the screen `shown` and `record`.
Replay& replayOf(std::string_view shown, std::uint32_t hash, std::string_view record) {
    // All callers share this one object, so a second call wipes the replay that an earlier
    // reference still points to. Finish with one before asking for the next.
    static Replay replay;
    clearReplay(replay);
    // The screen gives just its length to the line. The hash is passed apart from it, so a test
    // can pair a screen with a hash that does not match.
    const std::string line = "Game.Resume " + std::to_string(shown.size()) + " " + [hash] {
        // Eight digits and the closing zero that snprintf writes. The padding matters, as
        // parseResumeLine refuses a hash of fewer digits.
        std::array<char, 9> digits{};
        std::snprintf(digits.data(), digits.size(), "%08x", hash);
        return std::string(digits.data(), 8);
    }() + " " + std::string(record);
    addToLine(replay, line);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(beginReplay(replay), Refusal::None) << line;
    return replay;
}

TEST(Replay, HandsOverTheRecordsEventsInOrderThenEnds) {
    // After the start of 1000 come the input 3 and a line end, the readings 1002 (c adds 2) and
    // 1001, then the input 2 and a line end.
    Replay& replay = replayOf("", kHashStart, "1:1000:3.cz-1;2.");
    std::array<std::uint8_t, 16> room{};
    ReplayStep step = replayInput(replay, room);
    ASSERT_EQ(step.kind, ReplayStepKind::Input);
    EXPECT_EQ(std::string(room.begin(), room.begin() + 2), "3\n");
    // The game asks for input where the record has a reading: not this game.
    EXPECT_EQ(replayInput(replay, room).kind, ReplayStepKind::Refused);
    // The refused request used nothing up: the reading it ran into is still next.
    step = replayReading(replay);
    ASSERT_EQ(step.kind, ReplayStepKind::Reading);
    EXPECT_EQ(step.reading, 1002);
    EXPECT_EQ(replayReading(replay).reading, 1001);
    EXPECT_EQ(replayReading(replay).kind, ReplayStepKind::Refused);
    // The same holds the other way round, for an input that stood where a reading was asked for.
    EXPECT_EQ(replayInput(replay, room).size, 2U);
    EXPECT_EQ(replayInput(replay, room).kind, ReplayStepKind::Done);
    EXPECT_EQ(replayReading(replay).kind, ReplayStepKind::Done);
}

TEST(Replay, TheGamesTextMustBeginWithTheScreensBytes) {
    constexpr std::string_view screen = "Welcome\nmenu\n";
    {
        Replay& replay = replayOf(screen, hashOf(screen), "1:1000:");
        replayWritten(replay, "Welcome\nme");
        // Asking for the result does not close the replay. Ten of the screen's 13 bytes have come
        // so far, and the next write can still complete it.
        EXPECT_EQ(endOfReplay(replay), Refusal::NotThisScreen) << "less than the screen";
        replayWritten(replay, "nu\nthe rest\n");
        EXPECT_EQ(endOfReplay(replay), Refusal::None);
        // The tail is what the game wrote past the screen's 13 bytes, although the write that
        // brought it began inside the screen.
        const auto tail = replayTail(replay);
        EXPECT_EQ(std::string(tail.begin(), tail.end()), "the rest\n");
    }
    {
        Replay& replay = replayOf(screen, hashOf(screen), "1:1000:");
        // The length is right, so the hash alone gives the changed letter away.
        replayWritten(replay, "Welcome\nmenV\n");
        EXPECT_EQ(endOfReplay(replay), Refusal::NotThisScreen) << "other bytes";
    }
    {
        Replay& replay = replayOf("", hashOf("x"), "1:1000:");
        replayWritten(replay, "Welcome\n");
        EXPECT_EQ(endOfReplay(replay), Refusal::NotThisScreen) << "no bytes, but a hash";
    }
    {
        Replay& replay = replayOf(screen, hashOf(screen), "1:1000:");
        replayWritten(replay, screen);
        // The screen itself matches; the single byte beyond kTailCapacity is what gets it refused.
        replayWritten(replay, std::string(kTailCapacity + 1, 'x'));
        EXPECT_EQ(endOfReplay(replay), Refusal::NotThisScreen) << "more than an answer past it";
    }
}

TEST(Replay, TheHashCoversTheScreensLastBytesAndTheCountTheRest) {
    // The closing text is 16 bytes long, so the hashed window begins at offset 16. A change at
    // offset 0 lies before it and goes unnoticed, while one three bytes from the end is caught.
    const std::string screen = std::string(kHashWindow, 'a') + "the last answer\n";
    const std::string window = screen.substr(screen.size() - kHashWindow);
    for (const auto& [changedAt, refused] :
         {std::pair{std::size_t{0}, false}, std::pair{screen.size() - 3, true}}) {
        std::string written = screen;
        written[changedAt] = 'b';
        Replay& replay = replayOf(screen, hashOf(window), "1:1000:");
        // In pieces of every size, the window's start among them.
        for (std::size_t at = 0; at < written.size(); at += 7) {
            // The piece holding bytes 14 to 20 straddles the window's start at 16, so hashing has
            // to begin in the middle of a write.
            replayWritten(replay, std::string_view(written).substr(at, 7));
        }
        EXPECT_EQ(endOfReplay(replay), refused ? Refusal::NotThisScreen : Refusal::None)
            << "a byte changed at " << changedAt;
    }
}

TEST(Replay, ALineTooLongOrMalformedIsRefusedBeforeAnyEvent) {
    // This test keeps its own object and steps, because replayOf expects the line to be taken.
    static Replay replay;
    clearReplay(replay);
    // These ones are no resume line either, yet the answer is TooLong: length is judged before
    // form.
    addToLine(replay, std::string(kResumeLineCapacity + 1, '1'));
    EXPECT_EQ(beginReplay(replay), Refusal::TooLong);
    clearReplay(replay);
    addToLine(replay, "Game.Resume 0 811c9dc5 2:1000:");
    // The line itself is well formed, so the refusal of the record inside it comes through
    // unchanged.
    EXPECT_EQ(beginReplay(replay), Refusal::OtherVersion);
    clearReplay(replay);
    addToLine(replay, "Game.Resume 0 811c9dc5");
    EXPECT_EQ(beginReplay(replay), Refusal::Malformed);
}

}  // namespace
}  // namespace mud::served
