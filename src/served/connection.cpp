// The game's input and output over the player's connection, in fixed
// buffers: one writer on the connection, the game's lines and the filter's
// answers each leaving whole. The console asks for input only between its
// lines, so the answers to a read are sent before the read's data goes to
// the game: after every byte before them, and before the game's next line.
#include "served/connection.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "console/console.h"
#include "console/descriptors.h"
#include "served/input_filter.h"
#include "served/network_lines.h"
#include "served/player_io.h"
#include "served/session_limits.h"

namespace mud::served {
namespace {

static_assert(kReplyRoom >= kLongestReply);
// The console hands over its lines whole up to its line capacity, longer
// texts in pieces of it; a piece is sent in one write, so a line leaves whole.
constexpr std::size_t kPieceSize = kLineCapacity;
// A limit's line, with its line end, is sent as one piece too.
static_assert(kLimitLineCapacity + 1 <= kPieceSize);

// Everything the connection keeps for the whole run.
struct Connection {
    ServeOptions options;
    SessionClock clock;
    FilterState filter;
    bool inputEnded = false;   // by the player, a command or a limit
    bool unreachable = false;  // the player took nothing in before the limits ran out
    std::array<std::uint8_t, kReadSize> received{};
    std::array<std::uint8_t, kReadSize> data{};
    std::array<std::uint8_t, kReplyRoom> replies{};
    std::array<std::uint8_t, kPieceSize * kWireBytesPerByte> wire{};
};

Connection connection;

bool isTelnet() {
    return connection.options.mode == ConsoleMode::Telnet;
}

// A connection that cannot take the game's bytes before the limits end the
// game has a player who neither types nor reads: the game's input ends, and
// what it writes while it winds down goes nowhere.
void send(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || connection.unreachable) {
        return;
    }
    if (!sendToPlayer(bytes, endOfSession(connection.options.limits, connection.clock))) {
        connection.unreachable = true;
        connection.inputEnded = true;
    }
}

// One piece of the game's text, as the connection's mode has it.
void sendText(std::string_view text) {
    if (!isTelnet()) {
        send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        return;
    }
    const std::size_t size = toNetworkText(text, connection.wire);
    send(std::span(connection.wire).first(size));
}

void sendLine(std::string_view text) {
    std::array<char, kLimitLineCapacity + 1> line{};
    const std::size_t size = std::min(text.size(), kLimitLineCapacity);
    std::copy_n(text.begin(), size, line.begin());
    line[size] = '\n';
    sendText({line.data(), size + 1});
}

// Tells the player of a limit that fell due; an end ends the game's input.
void onLimit(LimitEvent event) {
    std::array<char, kLimitLineCapacity> room{};
    sendLine(limitLine(event, connection.options.limits, room));
    if (event == LimitEvent::IdleWarning) {
        connection.clock.warned = true;
    } else {
        connection.inputEnded = true;
    }
}

// Filters a read through the input filter, sending its answers as the reply
// buffer fills and at the end; returns how much data it gave the game.
std::size_t filterReceived(std::size_t size) {
    std::span<const std::uint8_t> input = std::span(connection.received).first(size);
    std::size_t dataSize = 0;
    while (!input.empty()) {
        const FilterBuffers out{std::span(connection.data).subspan(dataSize), connection.replies};
        const FilterStep step = filterInput(connection.filter, input, out);
        input = input.subspan(step.consumed);
        dataSize += step.dataSize;
        send(std::span(connection.replies).first(step.replySize));
    }
    return dataSize;
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void openConnection(const ServeOptions& options) {
    // Field by field: the buffers need no clearing, and pages left untouched
    // cost an idle game no memory.
    connection.options = options;
    const Milliseconds now = monotonicNow();
    connection.clock = {now, now, false};
    connection.filter = {};
    connection.inputEnded = false;
    connection.unreachable = false;
    openPlayerConnection(isTelnet());
}

void closeConnection() {
    if (isTelnet()) {
        drainPlayerConnection();
    }
}

}  // namespace mud::served

namespace mud {

std::string_view readInput() {
    using namespace served;
    for (;;) {
        if (connection.inputEnded || connection.filter.inputEnded) {
            return {};
        }
        const LimitStep step =
            nextLimitStep(connection.options.limits, connection.clock, monotonicNow());
        if (step.due != LimitEvent::None) {
            onLimit(step.due);
            continue;
        }
        const Received got = receiveFromPlayer(connection.received, step.next);
        if (got.arrival == Arrival::TimedOut) {
            continue;
        }
        if (got.arrival == Arrival::Ended) {
            connection.inputEnded = true;
            continue;
        }
        connection.clock.lastHeard = monotonicNow();
        connection.clock.warned = false;
        if (!isTelnet()) {
            return asText(std::span(connection.received).first(got.size));
        }
        const std::size_t dataSize = filterReceived(got.size);
        if (dataSize > 0) {
            return asText(std::span(connection.data).first(dataSize));
        }
    }
}

void writeOutput(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::string_view piece{bytes.data(), std::min(bytes.size(), served::kPieceSize)};
        served::sendText(piece);
        bytes.remove_prefix(piece.size());
    }
}

}  // namespace mud
