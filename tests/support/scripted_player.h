// A player on the served game's connection, for the tests and the fuzz
// target: bytes that arrive at set times on a clock of its own, and every
// write the game makes, with the time it was made. Stands in for the system
// calls of served/player_io.cpp; the clock moves only when the game waits.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "served/session_limits.h"

namespace mud::testing {

using served::Milliseconds;

struct Arrival {
    Milliseconds at;  // on the player's clock, from 0 at the start
    std::string bytes;
};

struct PlayerScript {
    std::vector<Arrival> arrivals;  // in order of time
    // After the last arrival the player closes the connection; or, if not,
    // stays connected and silent.
    bool closesAtTheEnd = true;
    // From this time on the player reads nothing, so no write gets through.
    Milliseconds stopsReadingAt = served::kNoDeadline;
    // The most bytes one read hands over; 0 for a whole arrival at once.
    std::size_t readSize = 0;
    // The calendar clock at 0 on the player's clock; it moves with it, a
    // second for a second. Or, if `calendar` holds any, its readings one by
    // one, the last kept.
    std::time_t calendarAtStart = 0;
    std::vector<std::time_t> calendar{};
};

struct Sent {
    Milliseconds at;
    std::string bytes;  // one write, whole
};

struct PlayerRecord {
    std::vector<Sent> sent;
    std::vector<Milliseconds> heard;  // when each read handed bytes over
    Milliseconds now = 0;
    bool telnetOpened = false;  // the connection was readied for telnet
    bool ended = false;         // the connection was ended as a socket ends it
    // The game waited for something that would never come (a read with no
    // deadline after the last arrival, a write with none to a player who
    // reads nothing): a real game would hang there.
    bool waitedForever = false;
};

// Connects the player: the clock at 0, nothing sent yet.
void startPlayer(PlayerScript script);
const PlayerRecord& player();

// Everything sent, in one string.
std::string everythingSent();

}  // namespace mud::testing
