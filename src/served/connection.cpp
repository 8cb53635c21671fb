// The game's input and output over the player's connection, in fixed
// buffers: one writer on the connection, the game's lines and the filter's
// answers each leaving whole. The console asks for input only between its
// lines, so the answers to a read are sent before the read's data goes to
// the game: after every byte before them, and before the game's next line.
// A number still being typed waits for its end before it goes to the game.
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
// A limit's line, with its line ends, is sent as one piece too.
static_assert(kLimitLineCapacity + 2 <= kPieceSize);
// A number this long is no number typed: it goes to the game as it is.
constexpr std::size_t kLongestHeldNumber = kReadSize;
// Room for a held number and what one read gives after it (at most one byte
// more than it read: filterInput).
constexpr std::size_t kDataCapacity = kLongestHeldNumber + kReadSize + kDataRoomNeeded;

// Everything the connection keeps for the whole run.
struct Connection {
    ServeOptions options;
    SessionClock clock;
    FilterState filter;
    bool inputEnded = false;   // by the player, a command or a limit
    bool unreachable = false;  // the player took nothing in before the limits ran out
    // The limit that ended the game's input, told once more after the farewell.
    LimitEvent endedBy = LimitEvent::None;
    const GameState* game = nullptr;
    ReportedGame told;
    // The text sent so far ends a line: messages go only between lines.
    bool atLineStart = true;
    // Text has gone since the last end-of-record mark: the next wait for
    // the player is a prompt's.
    bool promptSent = false;
    std::array<std::uint8_t, kReadSize> received{};
    // The player's data: first what the last readInput gave the game
    // (`given` bytes), then a number whose end has not come (`held` bytes).
    std::array<std::uint8_t, kDataCapacity> data{};
    std::size_t given = 0;
    std::size_t held = 0;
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
    }
}

// A line of the connection's own. It starts with a line end of its own,
// always: a client that keeps a part of a line typed on its side (telnet,
// nc) shows it after that part otherwise, and nothing here can know of it.
// A line the player had left empty gets a blank line before it.
void sendLine(std::string_view text) {
    std::array<char, kLimitLineCapacity + 2> line{};
    std::size_t size = 0;
    line[size++] = '\n';
    const std::size_t taken = std::min(text.size(), kLimitLineCapacity);
    std::copy_n(text.begin(), taken, line.begin() + static_cast<std::ptrdiff_t>(size));
    size += taken;
    line[size++] = '\n';
    sendText({line.data(), size});
}

// The prompt of a wait and its end-of-record mark, in one write, to a
// client that takes the marks: the text between the last line end and the
// mark is what a MUD client catches as the prompt. It changes nothing of
// where messages may go: the player's answer ends the client's line.
void sendMarkedPrompt() {
    const Report prompt = vitalsPrompt(*connection.game);
    std::size_t size = toNetworkText(prompt.view(), connection.wire);
    connection.wire[size++] = kIac;
    connection.wire[size++] = kEndOfRecord;
    send(std::span(connection.wire).first(size));
}

// Before a wait for the player: the messages due, and, for a client that
// takes them, the prompt and its end-of-record mark after the text, once.
void beforeWaiting() {
    sendDueReports();
    if (connection.promptSent && isTelnet() && isOn(connection.filter, kEndOfRecordOption)) {
        sendMarkedPrompt();
        connection.promptSent = false;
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
        connection.endedBy = event;
    }
}

// After the farewell of a game that a limit ended, why it ended, once more:
// the game's winding down through its menus has pushed the limit's own line
// out of view, and this one stands last.
void sayWhyTheGameEnded() {
    std::array<char, kLimitLineCapacity> room{};
    const std::string_view reason =
        endReasonLine(connection.endedBy, connection.options.limits, room);
    if (!reason.empty()) {
        sendLine(reason);
    }
}

// Filters a read through the input filter into the data after the held
// number, sending its answers as the reply buffer fills and at the end;
// returns how much data it added.
std::size_t filterReceived(std::size_t size) {
    std::span<const std::uint8_t> input = std::span(connection.received).first(size);
    std::size_t dataSize = 0;
    while (!input.empty()) {
        const FilterBuffers out{std::span(connection.data).subspan(connection.held + dataSize),
                                connection.replies};
        const FilterStep step = filterInput(connection.filter, input, out);
        input = input.subspan(step.consumed);
        dataSize += step.dataSize;
        send(std::span(connection.replies).first(step.replySize));
    }
    return dataSize;
}

// ---- the player's data, less a number still being typed
//
// The console reads a number as its digits come and acts on it at the byte
// after them, so a number at the very end of what came is one the game
// would still wait on. Handed over, it would be played at the end of input:
// a limit that ends the game would play the "1" a player left half typed at
// the main menu as the start of a fight. So it waits here for the byte after
// it, and the game acts on everything else as soon as it would have. At an
// end of input that the player made (a close, Ctrl-D, IP) it goes to the
// game, as on a pipe; at an end by a limit it is dropped.

// Before a read: what the game took is gone, and the held part moves to the front.
void dropGiven() {
    const auto held = std::span(connection.data).subspan(connection.given, connection.held);
    std::copy(held.begin(), held.end(), connection.data.begin());
    connection.given = 0;
}

// Gives the game the first `size` bytes of the data; the rest stays held.
std::string_view handOver(std::size_t size, std::size_t total) {
    connection.given = size;
    connection.held = total - size;
    return {reinterpret_cast<const char*>(connection.data.data()), size};
}

bool isDigit(std::uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

bool isSign(std::uint8_t byte) {
    return byte == '+' || byte == '-';
}

// Where the number at the end of `bytes` starts, as the console reads one:
// its digits, and the sign before them unless a digit stands before that
// sign (the sign then ends a number the game acts on at once).
std::size_t pendingNumberStart(std::span<const std::uint8_t> bytes) {
    std::size_t start = bytes.size();
    while (start > 0 && isDigit(bytes[start - 1])) {
        --start;
    }
    if (start > 0 && isSign(bytes[start - 1]) && (start < 2 || !isDigit(bytes[start - 2]))) {
        --start;
    }
    return start;
}

// After `added` bytes came behind the held ones: all but a number at their
// end, or all once the player's input has ended or the number is longer
// than any typed.
std::string_view takeAllButAPendingNumber(std::size_t added) {
    const std::size_t total = connection.held + added;
    std::size_t ready = pendingNumberStart(std::span(connection.data).first(total));
    if (connection.filter.inputEnded || total - ready >= kLongestHeldNumber) {
        ready = total;
    }
    return handOver(ready, total);
}

// What is left for the game once its input has ended: the held number if
// the player ended the input, nothing if a limit did.
std::string_view takeHeldAtTheEnd() {
    if (connection.endedBy != LimitEvent::None || connection.unreachable) {
        connection.held = 0;
    }
    return handOver(connection.held, connection.held);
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
    connection.endedBy = LimitEvent::None;
    connection.game = &game;
    connection.told = {};
    connection.atLineStart = true;
    connection.promptSent = false;
    connection.given = 0;
    connection.held = 0;
    openPlayerConnection(isTelnet());
    if (isTelnet()) {
        std::array<std::uint8_t, kOffersSize> offers{};
        send(std::span(offers).first(offerOptions(connection.filter, offers)));
    }
}

void closeConnection() {
    sayWhyTheGameEnded();
    endPlayerConnection();
}

}  // namespace mud::served

namespace mud {

std::string_view readInput() {
    using namespace served;
    dropGiven();
    for (;;) {
        if (connection.inputEnded || connection.filter.inputEnded) {
            return takeHeldAtTheEnd();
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
        std::size_t added = got.size;
        if (isTelnet()) {
            added = filterReceived(got.size);
        } else {
            std::copy_n(connection.received.begin(), got.size,
                        connection.data.begin() + static_cast<std::ptrdiff_t>(connection.held));
        }
        const std::string_view ready = takeAllButAPendingNumber(added);
        if (!ready.empty()) {
            return ready;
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
