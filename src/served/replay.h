// The replay of a game's record that a page hands back as the first line of a
// new connection: the record's input and clock readings given to the game in
// their order, and the game's text written meanwhile counted against the
// screen the page shows, so that the game goes on only if it is that
// screen's game. Pure functions over one fixed record; the connection gives
// the game what they say and sends what they keep.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "served/game_record.h"

namespace mud::served {

// The first line: the message's words and the record.
inline constexpr std::size_t kResumeLineCapacity = kRecordCapacity + 64;
// The game's text past what the screen shows, sent once the game is picked
// up: the part of an answer that the lost link cut off. More than any
// answer to a line the page sends.
inline constexpr std::size_t kTailCapacity = std::size_t{64} * 1024;

struct Replay {
    std::array<char, kResumeLineCapacity> line{};
    std::size_t lineSize = 0;
    bool lineTooLong = false;
    ParsedRecord record;
    std::size_t at = 0;          // the next event in record.events
    std::int64_t reading = 0;    // the last reading, or the start
    std::uint64_t shown = 0;     // the game's bytes the screen shows
    std::uint64_t hashFrom = 0;  // where the window that the hash covers begins
    std::uint32_t shownHash = 0;
    std::uint64_t written = 0;  // the game's bytes written so far
    std::uint32_t hash = kHashStart;
    std::array<std::uint8_t, kTailCapacity> tail{};
    std::size_t tailSize = 0;
    Refusal refusal = Refusal::None;  // found while replaying
};

// A new replay: no line yet. Field by field, so that the buffers' pages stay
// untouched until used.
void clearReplay(Replay& replay);

// Adds bytes of the first line (without its RS and line end).
void addToLine(Replay& replay, std::string_view bytes);

// Checks the whole line: Refusal::None once the replay may begin.
Refusal beginReplay(Replay& replay);

// The game's text as the replayed game writes it, from its very first byte.
void replayWritten(Replay& replay, std::string_view bytes);

enum class ReplayStepKind : std::uint8_t {
    Done,     // the record has no more: the game goes on live from here
    Input,    // `size` bytes of input, put in the room given
    Reading,  // the clock reads `reading`
    Refused,  // the game asks for what the record does not have next
};

struct ReplayStep {
    ReplayStepKind kind = ReplayStepKind::Done;
    std::size_t size = 0;
    std::int64_t reading = 0;
};

// What the game's read of input gets, and what its reading of the clock.
ReplayStep replayInput(Replay& replay, std::span<std::uint8_t> room);
ReplayStep replayReading(Replay& replay);

// Once the record has no more: Refusal::None if the replayed game wrote at
// least as many bytes as the screen shows, the window of them that the
// screen's hash covers the very same.
Refusal endOfReplay(const Replay& replay);

// The tail the screen does not show yet.
std::span<const std::uint8_t> replayTail(const Replay& replay);

}  // namespace mud::served
