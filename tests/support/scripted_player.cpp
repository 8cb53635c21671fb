// The scripted player behind the served game's connection: the stand-ins for
// the connection's system calls, over one script for the whole test.
#include "support/scripted_player.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include "served/player_io.h"

namespace mud::testing {
namespace {

struct Player {
    PlayerScript script;
    PlayerRecord record;
    std::size_t next = 0;      // the next arrival
    std::size_t nextByte = 0;  // the first byte of it not yet read
    std::size_t calendarReads = 0;
};

Player& scriptedPlayer() {
    static Player playing;
    return playing;
}

}  // namespace

// Every cursor goes back to 0 along with the record, because the one player outlives each test and
// would otherwise carry on mid-script.
void startPlayer(PlayerScript script) {
    Player& playing = scriptedPlayer();
    playing.script = std::move(script);
    playing.record = {};
    playing.next = 0;
    playing.nextByte = 0;
    playing.calendarReads = 0;
}

// The reference is to the live record: it follows later reads and writes, and the next startPlayer
// clears it in place.
const PlayerRecord& player() {
    return scriptedPlayer().record;
}

std::string everythingSent() {
    std::string all;
    for (const Sent& sent : player().sent) {
        all += sent.bytes;
    }
    return all;
}

}  // namespace mud::testing

namespace mud::served {

using testing::scriptedPlayer;

Milliseconds monotonicNow() {
    return scriptedPlayer().record.now;
}

std::time_t calendarNow() {
    auto& playing = scriptedPlayer();
    const auto& calendar = playing.script.calendar;
    if (!calendar.empty()) {
        // Readings {5, 9} give 5, 9, 9: the count goes on rising, but the index stops at the last
        // one.
        return calendar[std::min(playing.calendarReads++, calendar.size() - 1)];
    }
    return playing.script.calendarAtStart + playing.record.now / kSecond;
}

void openPlayerConnection(bool telnet) {
    scriptedPlayer().record.telnetOpened = telnet;
}

Received receiveFromPlayer(std::span<std::uint8_t> room, Milliseconds deadline) {
    auto& playing = scriptedPlayer();
    auto& record = playing.record;
    const auto& arrivals = playing.script.arrivals;
    // An arrival exactly at the deadline still counts as in time.
    if (playing.next < arrivals.size() &&
        (deadline == kNoDeadline || arrivals[playing.next].at <= deadline)) {
        const testing::Arrival& arrival = arrivals[playing.next];
        // Bytes whose time has already passed are read at the present time, so the clock never
        // runs backwards.
        record.now = std::max(record.now, arrival.at);
        const std::size_t left = arrival.bytes.size() - playing.nextByte;
        const std::size_t most = playing.script.readSize == 0
                                     ? room.size()
                                     : std::min(room.size(), playing.script.readSize);
        // With a readSize of 4 and enough room, a 10-byte arrival comes as 4, 4 and 2 bytes; only
        // the last read moves on to the next arrival.
        const std::size_t size = std::min(left, most);
        std::copy_n(arrival.bytes.begin() + static_cast<std::ptrdiff_t>(playing.nextByte), size,
                    room.begin());
        playing.nextByte += size;
        if (playing.nextByte == arrival.bytes.size()) {
            ++playing.next;
            playing.nextByte = 0;
        }
        if (size > 0) {
            record.heard.push_back(record.now);
            return {Arrival::Bytes, size};
        }
        return receiveFromPlayer(room, deadline);  // an empty arrival sends nothing
    }
    // The close is seen at once, whatever the deadline, and leaves the clock alone.
    if (playing.next == arrivals.size() && playing.script.closesAtTheEnd) {
        return {Arrival::Ended, 0};
    }
    if (deadline == kNoDeadline) {
        // Reporting the end lets the game return, so the test can check the flag instead of
        // hanging.
        record.waitedForever = true;
        return {Arrival::Ended, 0};
    }
    record.now = std::max(record.now, deadline);
    return {Arrival::TimedOut, 0};
}

bool sendToPlayer(std::span<const std::uint8_t> bytes, Milliseconds deadline) {
    auto& playing = scriptedPlayer();
    auto& record = playing.record;
    const Milliseconds stops = playing.script.stopsReadingAt;
    if (stops != kNoDeadline && record.now >= stops) {
        if (deadline == kNoDeadline) {
            record.waitedForever = true;
            // Reports success, yet the bytes are not added to `sent`.
            return true;
        }
        record.now = std::max(record.now, deadline);
        return false;
    }
    record.sent.push_back(
        {record.now, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}});
    return true;
}

void endPlayerConnection() {
    scriptedPlayer().record.ended = true;
}

}  // namespace mud::served
