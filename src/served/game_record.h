// The record of a served game, from which a new process rebuilds the very
// same game: when it first started, every byte of input it took and every
// reading of the calendar clock its rolls used, in the order they came, as
// printable text of a few bytes a turn. The game's rolls depend on nothing
// else, so a new process that is handed these plays on exactly where the
// old one stood. Pure functions over fixed buffers, so that every form is
// tested; the connection sends the record as it grows and replays one that
// a page hands back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

namespace mud::served {

// The parts of a text before and from `at` (clamped to its size): string_view's
// own substr checks its bounds by throwing, which would bring in the C++
// library.
inline std::string_view textBefore(std::string_view text, std::size_t at) {
    return {text.data(), at < text.size() ? at : text.size()};
}
inline std::string_view textFrom(std::string_view text, std::size_t at) {
    const std::size_t from = at < text.size() ? at : text.size();
    return {text.data() + from, text.size() - from};
}

// The record's text:
//   VERSION ":" START ":" EVENTS
// START is the game's first start in calendar seconds, in decimal. EVENTS
// run on without separators:
//   0-9 + - and blank   that byte of input, as it is
//   .                   a line end of input
//   ~HH                 any other byte of input, in two upper-case hex digits
//   a to y              a clock reading 0 to 24 seconds after the one before
//                       (the first after START)
//   z, a number, ;      a reading any other number of seconds after (or,
//                       negative, before) the one before
// Each thing has one spelling only: numbers without leading zeros, readings
// of 0 to 24 by their letter, bytes by their own sign where they have one.
// The record holds no line end, no RS and nothing a JSON string escapes.
inline constexpr std::string_view kRecordVersion = "1";
inline constexpr char kLineEndSign = '.';
inline constexpr char kByteSign = '~';
inline constexpr char kFirstDeltaSign = 'a';
inline constexpr int kLetterDeltas = 25;  // a to y
inline constexpr char kLongDeltaSign = 'z';
inline constexpr char kLongDeltaEnd = ';';

// The longest record taken back: an hour's game by a quick player is well
// within it (a turn takes some 5 bytes), and its replay takes milliseconds.
inline constexpr std::size_t kRecordCapacity = std::size_t{64} * 1024;
// Seconds beyond this are no calendar time; a record that reaches them is
// not one the served game wrote.
inline constexpr std::int64_t kLatestSecond = 1'000'000'000'000;

// The pieces as the served game sends them: the start, then for each read
// its input and for each reading its delta. The most room each takes.
inline constexpr std::size_t kStartPieceCapacity = 32;
inline constexpr std::size_t kReadingPieceCapacity = 24;
// An input piece of `bytes` bytes takes at most three times as many.
inline constexpr std::size_t kInputSignsPerByte = 3;

std::size_t startPiece(std::time_t start, std::span<char, kStartPieceCapacity> out);
std::size_t readingPiece(std::int64_t delta, std::span<char, kReadingPieceCapacity> out);
// `out` holds at least kInputSignsPerByte times the input's size.
std::size_t inputPiece(std::string_view input, std::span<char> out);

// Why a record handed back was not taken; each has its words for the line
// the player is told.
enum class Refusal : std::uint8_t {
    None,
    Malformed,      // not a record at all, or cut short
    TooLong,        // longer than kRecordCapacity
    OtherVersion,   // a record of another version of the format
    NotThisScreen,  // it does not rebuild the game the screen shows
    Ended,          // its game had said farewell
    HourOver,       // its game has had its whole time
    TooSlow,        // its replay took longer than a replay may
    NotFirst,       // it came after the game had begun on this connection
};

// ORDER Refusal: what the player is told, on a line of the served game's own.
inline constexpr std::array<std::string_view, 9> kRefusalLines{
    "",
    "Your game could not be picked up again: its record is not whole. A new game begins.",
    "Your game could not be picked up again: its record is longer than a game's. A new game "
    "begins.",
    "Your game could not be picked up again: its record is of another version. A new game "
    "begins.",
    "Your game could not be picked up again: its record does not match its screen. A new game "
    "begins.",
    "Your game could not be picked up again: it had ended. A new game begins.",
    "Your game could not be picked up again: it has lasted as long as a game may. A new game "
    "begins.",
    "Your game could not be picked up again: its replay took too long. A new game begins.",
    "A game is picked up only by the first line of a connection: that line was left out.",
};
static_assert(kRefusalLines.size() == static_cast<std::size_t>(Refusal::NotFirst) + 1);

// The line the player is told, without its line end.
std::string_view refusalLine(Refusal why);

// A record's parts, once its whole text has been checked.
struct ParsedRecord {
    std::int64_t start = 0;
    std::string_view events;  // within the text given
};

// Checks the whole of `text`: Refusal::None and its parts, or why not.
Refusal parseRecord(std::string_view text, ParsedRecord& parsed);

// One event of a checked record's events, from `at` on.
enum class EventKind : std::uint8_t {
    End,      // no more events
    Input,    // `bytes` of input, the longest run that fits (see below)
    Reading,  // a clock reading, `delta` after the one before
};

struct Event {
    EventKind kind = EventKind::End;
    std::size_t size = 0;      // Input: the bytes put in `room`
    std::int64_t delta = 0;    // Reading
    std::size_t consumed = 0;  // the record's signs it took
};

// The next event of checked `events` at `at`: a reading, or as much of the
// run of input there as fits in `room` (more follows as another event).
Event nextEvent(std::string_view events, std::size_t at, std::span<std::uint8_t> room);

// The message a page picks its game up with, as the first line of a new
// connection:
//   RS "Game.Resume" " " SHOWN " " HASH " " RECORD
// SHOWN is how many of the game's bytes its screen shows, in decimal, and
// HASH the FNV-1a hash of the last kHashWindow of them (all, if fewer), in
// eight lower-case hex digits: the record must rebuild a game that wrote as
// many bytes first, ending in those. The window keeps a pick-up's cost from
// growing with the game's length; the last answers it holds show the
// game's state (the menu on screen, the player's numbers).
inline constexpr std::uint64_t kHashWindow = 4096;
inline constexpr std::string_view kResumePackage = "Game.Resume";
// The served game's side messages about the record: its pieces as they grow,
// the answer to a pick-up, and the byte count of each line of the served
// game's own that follows (the page keeps those out of the game's text).
inline constexpr std::string_view kRecordPackage = "Game.Record";
inline constexpr std::string_view kResumedMessage = "Game.Resumed {}";
inline constexpr std::string_view kRefusedMessage = "Game.Refused {}";
inline constexpr std::string_view kOwnLinePackage = "Served.Line";

struct ResumeRequest {
    std::uint64_t shown = 0;
    std::uint32_t hash = 0;
    std::string_view record;  // within the line given, not yet checked
};

// The first line's parts, its RS and line end taken off: false for anything
// that is not of the form above.
bool parseResumeLine(std::string_view line, ResumeRequest& request);

// FNV-1a over 32 bits, a byte at a time: the page's hash of the game's bytes.
inline constexpr std::uint32_t kHashStart = 2166136261U;
inline constexpr std::uint32_t kHashPrime = 16777619U;

constexpr std::uint32_t hashByte(std::uint32_t hash, std::uint8_t byte) {
    return (hash ^ byte) * kHashPrime;
}

}  // namespace mud::served
