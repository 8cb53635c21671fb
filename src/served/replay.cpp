// The replay's steps over the record handed back, and its count of the
// game's text against the screen.
#include "served/replay.h"

#include <algorithm>

namespace mud::served {

// The bytes in `line` and `tail` stay as they were: the sizes set to 0 are what hide them. `hash`
// goes back to kHashStart, the value endOfReplay compares with when the screen shows nothing.
void clearReplay(Replay& replay) {
    replay.lineSize = 0;
    replay.lineTooLong = false;
    replay.record = {};
    replay.at = 0;
    replay.reading = 0;
    replay.shown = 0;
    replay.hashFrom = 0;
    replay.shownHash = 0;
    replay.written = 0;
    replay.hash = kHashStart;
    replay.tailSize = 0;
    replay.refusal = Refusal::None;
}

void addToLine(Replay& replay, std::string_view bytes) {
    const std::size_t room = replay.line.size() - replay.lineSize;
    if (bytes.size() > room) {
        // What does not fit is cut off here, and the flag stays set until clearReplay, so that
        // beginReplay refuses the line rather than read a shortened record.
        replay.lineTooLong = true;
    }
    const std::size_t taken = std::min(bytes.size(), room);
    std::copy_n(bytes.begin(), taken,
                replay.line.begin() + static_cast<std::ptrdiff_t>(replay.lineSize));
    replay.lineSize += taken;
}

// Sets only what the line gives; `written`, `hash`, `tailSize` and `refusal` must still be as
// clearReplay left them.
Refusal beginReplay(Replay& replay) {
    if (replay.lineTooLong) {
        return Refusal::TooLong;
    }
    ResumeRequest request;
    if (!parseResumeLine({replay.line.data(), replay.lineSize}, request)) {
        return Refusal::Malformed;
    }
    const Refusal refusal = parseRecord(request.record, replay.record);
    if (refusal != Refusal::None) {
        return refusal;
    }
    replay.at = 0;
    replay.reading = replay.record.start;
    replay.shown = request.shown;
    // The min keeps the unsigned subtraction from wrapping: with 10 bytes shown and a longer
    // window, 10 - 10 starts the hash at byte 0.
    replay.hashFrom = request.shown - std::min(request.shown, kHashWindow);
    replay.shownHash = request.hash;
    return Refusal::None;
}

// With hashFrom 100 and shown 150, a first write of 200 bytes is taken as 100 counted, 50 hashed
// and 50 kept in the tail.
void replayWritten(Replay& replay, std::string_view bytes) {
    // A span at a time: the bytes before the window are only counted, those
    // in it hashed, those past the screen kept for the tail.
    while (!bytes.empty()) {
        std::size_t size = bytes.size();
        if (replay.written < replay.hashFrom) {
            size = static_cast<std::size_t>(
                std::min<std::uint64_t>(size, replay.hashFrom - replay.written));
        } else if (replay.written < replay.shown) {
            size = static_cast<std::size_t>(
                std::min<std::uint64_t>(size, replay.shown - replay.written));
            for (const char c : textBefore(bytes, size)) {
                replay.hash = hashByte(replay.hash, static_cast<std::uint8_t>(c));
            }
            // The span is cut to end at `shown` at the latest, so the hash is compared once, when
            // exactly the window has gone into it.
            if (replay.written + size == replay.shown && replay.hash != replay.shownHash) {
                replay.refusal = Refusal::NotThisScreen;
            }
        } else {
            const std::size_t room = replay.tail.size() - replay.tailSize;
            if (size > room) {
                // More text than an answer past the screen: not this screen's game.
                replay.refusal = Refusal::NotThisScreen;
            }
            std::copy_n(bytes.begin(), std::min(size, room),
                        replay.tail.begin() + static_cast<std::ptrdiff_t>(replay.tailSize));
            replay.tailSize += std::min(size, room);
        }
        // Counts the whole span even where the tail had no room for it, so that the loop still
        // comes to its end.
        replay.written += size;
        bytes = textFrom(bytes, size);
    }
}

ReplayStep replayInput(Replay& replay, std::span<std::uint8_t> room) {
    const Event event = nextEvent(replay.record.events, replay.at, room);
    switch (event.kind) {
        case EventKind::End:
            return {};
        case EventKind::Reading:
            return {ReplayStepKind::Refused};
        case EventKind::Input:
            break;
    }
    // Moves on only past an event of the kind asked for: after Done or Refused, `at` still points
    // where it did.
    replay.at += event.consumed;
    return {ReplayStepKind::Input, event.size};
}

ReplayStep replayReading(Replay& replay) {
    const Event event = nextEvent(replay.record.events, replay.at, {});
    switch (event.kind) {
        case EventKind::End:
            return {};
        case EventKind::Input:
            return {ReplayStepKind::Refused};
        case EventKind::Reading:
            break;
    }
    replay.at += event.consumed;
    // Readings are kept as differences: from a start of 1000, deltas of 0 and 2 read as 1000 and
    // 1002.
    replay.reading += event.delta;
    return {ReplayStepKind::Reading, 0, replay.reading};
}

Refusal endOfReplay(const Replay& replay) {
    if (replay.refusal != Refusal::None) {
        return replay.refusal;
    }
    if (replay.written < replay.shown) {
        return Refusal::NotThisScreen;
    }
    // With nothing shown, replayWritten never reaches its comparison, so the hash of no bytes is
    // checked here.
    if (replay.shown == 0 && replay.shownHash != kHashStart) {
        return Refusal::NotThisScreen;
    }
    return Refusal::None;
}

// A view into the replay's own buffer, good only until clearReplay or further writes change it.
std::span<const std::uint8_t> replayTail(const Replay& replay) {
    return std::span(replay.tail).first(replay.tailSize);
}

}  // namespace mud::served
