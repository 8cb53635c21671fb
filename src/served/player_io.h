// The served game's one view of its player's connection and of the time: the
// system calls under the telnet layer. The served game links the system's
// own; the tests and the fuzz target link stand-ins of their own in their
// place, so that the layer above runs on any bytes at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

#include "served/session_limits.h"

namespace mud::served {

// The monotonic clock: milliseconds from a start of its own.
Milliseconds monotonicNow();

// The calendar clock in whole seconds: what the game's rolls are seeded
// from (served/recorded_clock.cpp), and when a game first started.
std::time_t calendarNow();

// Readies the connection (standard input and output) before the game
// starts; on a telnet connection urgent data stays in the stream, so that
// Synch's IAC DM reaches the filter as the command it is.
void openPlayerConnection(bool telnet);

enum class Arrival : std::uint8_t {
    Bytes,     // `size` bytes have come
    Ended,     // the player closed or reset the connection, or it failed
    TimedOut,  // nothing came before the deadline
};

struct Received {
    Arrival arrival = Arrival::Ended;
    std::size_t size = 0;
};

// Waits until bytes come from the player or until `deadline` on the
// monotonic clock (kNoDeadline: as long as it takes), and takes in what has
// come, up to the size of `room`.
Received receiveFromPlayer(std::span<std::uint8_t> room, Milliseconds deadline);

// Hands all of `bytes` to the player, waiting for room as long as `deadline`
// allows (with a deadline passed, what fits at once). False when the
// deadline came first. A connection that fails otherwise ends the game
// there and then, with a line on standard error and exit status 1; a player
// gone away ends it by SIGPIPE, unless that is ignored.
bool sendToPlayer(std::span<const std::uint8_t> bytes, Milliseconds deadline);

// After the game's last line, on a socket: sends the end of the output,
// then reads and drops what the player still sends until they close, within
// a bound of time and bytes. A connection closed with bytes unread is reset,
// and a reset discards what the player has not yet read, the farewell
// among it.
void endPlayerConnection();

}  // namespace mud::served
