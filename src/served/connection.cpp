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
#include "served/game_reports.h"
#include "served/input_filter.h"
#include "served/network_lines.h"
#include "served/player_io.h"
#include "served/session_limits.h"
#include "served/telnet_commands.h"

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
    const GameState* game = nullptr;
    ReportedGame told;
    // The text sent so far ends a line: messages go only between lines.
    bool atLineStart = true;
    // The player's bytes came after the last line end, sent or received:
    // the cursor stands after a part of a line typed.
    bool afterTyping = false;
    // Text has gone since the last end-of-record mark: the next wait for
    // the player is a prompt's.
    bool promptSent = false;
    std::array<std::uint8_t, kReadSize> received{};
    std::array<std::uint8_t, kReadSize> data{};
    std::array<std::uint8_t, kReplyRoom> replies{};
    std::array<std::uint8_t, kPieceSize * kWireBytesPerByte> wire{};
    std::array<std::uint8_t, kFramedReportCapacity> frame{};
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

bool reportsWanted() {
    return isTelnet() ? isOn(connection.filter, kGmcpOption) : connection.options.vitals;
}

// Sends the messages due since the last look, between lines only. A client
// that does not take them is told nothing, and is told afresh should it
// start to.
void sendDueReports() {
    if (!reportsWanted()) {
        connection.told = {};
        return;
    }
    if (!connection.atLineStart) {
        return;
    }
    const DueReports due = takeDueReports(*connection.game, connection.told);
    for (std::size_t n = 0; n < due.count; ++n) {
        const std::string_view report = due.reports[n].view();
        const std::size_t size = isTelnet() ? toTelnetFrame(report, connection.frame)
                                            : toPlainFrame(report, connection.frame);
        send(std::span(connection.frame).first(size));
    }
}

// One piece of text, the game's or the connection's own, as the
// connection's mode has it, after the messages due before it.
void sendText(std::string_view text) {
    sendDueReports();
    if (!isTelnet()) {
        send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    } else {
        const std::size_t size = toNetworkText(text, connection.wire);
        send(std::span(connection.wire).first(size));
    }
    if (!text.empty()) {
        connection.promptSent = true;
        connection.atLineStart = text.back() == '\n';
        connection.afterTyping = connection.afterTyping && !connection.atLineStart;
    }
}

// A line of the connection's own, on a line of its own.
void sendLine(std::string_view text) {
    std::array<char, kLimitLineCapacity + 2> line{};
    std::size_t size = 0;
    if (connection.afterTyping) {
        line[size++] = '\n';
    }
    const std::size_t taken = std::min(text.size(), kLimitLineCapacity);
    std::copy_n(text.begin(), taken, line.begin() + static_cast<std::ptrdiff_t>(size));
    size += taken;
    line[size++] = '\n';
    sendText({line.data(), size});
}

// Before a wait for the player: the messages due, and, for a client that
// takes them, the end-of-record mark after the prompt's last line, once.
void beforeWaiting() {
    sendDueReports();
    if (connection.promptSent && isTelnet() && isOn(connection.filter, kEndOfRecordOption)) {
        send(std::array<std::uint8_t, 2>{kIac, kEndOfRecord});
        connection.promptSent = false;
    }
}

// What the player's bytes leave the cursor after.
void noteTyped(std::string_view data) {
    if (!data.empty()) {
        connection.afterTyping = data.back() != '\n';
    }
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

void openConnection(const ServeOptions& options, const GameState& game) {
    // Field by field: the buffers need no clearing, and pages left untouched
    // cost an idle game no memory.
    connection.options = options;
    const Milliseconds now = monotonicNow();
    connection.clock = {now, now, false};
    connection.filter = {};
    connection.inputEnded = false;
    connection.unreachable = false;
    connection.game = &game;
    connection.told = {};
    connection.atLineStart = true;
    connection.afterTyping = false;
    connection.promptSent = false;
    openPlayerConnection(isTelnet());
    if (isTelnet()) {
        std::array<std::uint8_t, kOffersSize> offers{};
        send(std::span(offers).first(offerOptions(connection.filter, offers)));
    }
}

void closeConnection() {
    endPlayerConnection();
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
        beforeWaiting();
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
            const std::string_view data = asText(std::span(connection.received).first(got.size));
            noteTyped(data);
            return data;
        }
        const std::size_t dataSize = filterReceived(got.size);
        if (dataSize > 0) {
            const std::string_view data = asText(std::span(connection.data).first(dataSize));
            noteTyped(data);
            return data;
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
