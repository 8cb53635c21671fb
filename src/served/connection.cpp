// The game's input and output over the player's connection, in fixed
// buffers: one writer on the connection, the game's lines and the filter's
// answers each leaving whole. The console asks for input only between its
// lines, so the answers to a read are sent before the read's data goes to
// the game: after every byte before them, and before the game's next line.
// A number still being typed waits for its end before it goes to the game.
#include "served/connection.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "console/console.h"
#include "console/descriptors.h"
#include "served/game_record.h"
#include "served/game_reports.h"
#include "served/input_filter.h"
#include "served/network_lines.h"
#include "served/player_io.h"
#include "served/replay.h"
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

// Where a resumable connection stands with the record handed back.
enum class PickUp : std::uint8_t {
    Off,        // the game is live: its record is sent as it grows
    Awaiting,   // before the first input, which may be a record
    Replaying,  // the record's game is rebuilt, unseen
    Refused,    // the record was refused mid-replay: the game winds down unseen
    Afresh,     // a new game after that, unseen up to its first read
};

// The most a replay may take: a record of an hour's game replays in a
// millisecond or so.
constexpr Milliseconds kReplayTimeLimit = 2 * kSecond;
// The game's text before its first read (the banner and the menu), kept for
// the replay's count of the screen.
constexpr std::size_t kEarlyCapacity = 1024;
// A side message of the record: RS, the package, a blank, a piece, LF.
constexpr std::size_t kRecordFrameCapacity =
    kDataCapacity * kInputSignsPerByte + kRecordPackage.size() + 3;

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
    // The record, on a resumable connection.
    PickUp pickUp = PickUp::Off;
    std::int64_t lastReading = 0;  // the last recorded, or the start
    Milliseconds replayDeadline = 0;
    std::int64_t secondsPlayed = 0;  // by the game picked up, before this connection
    std::string_view pendingInput;   // come after the first line, for the game
    bool inputAtLineStart = true;    // for a record that comes late
    bool inLateRecord = false;
    std::size_t earlySize = 0;
    bool earlyTooLong = false;
    std::array<char, kEarlyCapacity> early{};
    // The game's input as handed over: the replay's, or the player's less
    // any late record.
    std::array<std::uint8_t, kDataCapacity> input{};
    std::array<std::uint8_t, kRecordFrameCapacity> recordFrame{};
};

Connection connection;
// The record handed back, apart: its buffers are used by a pick-up alone.
Replay replay;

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
    // A replayed game's numbers are not the player's until it is picked up.
    if (!connection.atLineStart || connection.pickUp == PickUp::Replaying ||
        connection.pickUp == PickUp::Refused) {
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

// A side message of the plain console: RS, the message, a line end.
void sendSideMessage(std::string_view message) {
    send(std::span(connection.frame).first(toPlainFrame(message, connection.frame)));
}

// How many bytes the next line of the connection's own takes, told before it.
void sendOwnLineMark(std::size_t size) {
    std::array<char, kReportCapacity> text{};
    constexpr std::string_view kOpening = " {\"bytes\":";
    std::copy_n(kOwnLinePackage.begin(), kOwnLinePackage.size(), text.begin());
    std::copy_n(kOpening.begin(), kOpening.size(),
                text.begin() + static_cast<std::ptrdiff_t>(kOwnLinePackage.size()));
    std::size_t used = kOwnLinePackage.size() + kOpening.size();
    used = static_cast<std::size_t>(
        std::to_chars(text.data() + used, text.data() + text.size(), size).ptr - text.data());
    text[used++] = '}';
    sendSideMessage({text.data(), used});
}

// A piece of the game's record, as a side message of its own.
void sendRecordPiece(std::string_view piece) {
    auto& frame = connection.recordFrame;
    std::size_t size = 0;
    frame[size++] = kRecordSeparator;
    for (const char c : kRecordPackage) {
        frame[size++] = static_cast<std::uint8_t>(c);
    }
    frame[size++] = ' ';
    const std::size_t taken = std::min(piece.size(), frame.size() - size - 1);
    std::copy_n(piece.begin(), taken, frame.begin() + static_cast<std::ptrdiff_t>(size));
    size += taken;
    frame[size++] = '\n';
    send(std::span(frame).first(size));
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
    if (connection.options.resumable) {
        // Told before the line, so that the page keeps it out of the game's text.
        sendDueReports();
        sendOwnLineMark(size);
    }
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

// The player's next data for the game, through the limits and, on telnet,
// the filter, less a number still being typed; empty once the game's input
// has ended.
std::string_view receiveData() {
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

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- the record and its pick-up (a resumable plain connection)

std::int64_t calendarSecond() {
    return std::clamp<std::int64_t>(calendarNow(), 0, kLatestSecond);
}

void recordInput(std::string_view data) {
    std::array<char, kDataCapacity * kInputSignsPerByte> piece{};
    sendRecordPiece({piece.data(), inputPiece(data, piece)});
}

void recordReading(std::int64_t reading) {
    std::array<char, kReadingPieceCapacity> piece{};
    sendRecordPiece({piece.data(), readingPiece(reading - connection.lastReading, piece)});
    connection.lastReading = reading;
}

// The page is told, then the player: one line of the connection's own.
void tellRefusal(Refusal why) {
    sendSideMessage(kRefusedMessage);
    sendLine(refusalLine(why));
}

// A refusal once the replay has begun: the replayed game winds down unseen
// and the player gets a new one (startAfresh).
void refuseReplay(Refusal why) {
    connection.pickUp = PickUp::Refused;
    tellRefusal(why);
}

// A replay stops as soon as its record is found not to be the screen's
// game, or once it has had its time.
bool replayMustStop() {
    if (replay.refusal != Refusal::None) {
        refuseReplay(replay.refusal);
        return true;
    }
    if (monotonicNow() <= connection.replayDeadline) {
        return false;
    }
    refuseReplay(Refusal::TooSlow);
    return true;
}

// The record has no more: the game goes on live from here, if it is the
// screen's game. The page is told, then sent the vitals afresh and the text
// the lost link cut off.
void finishReplay() {
    const Refusal why = endOfReplay(replay);
    if (why != Refusal::None) {
        refuseReplay(why);
        return;
    }
    connection.pickUp = PickUp::Off;
    const Milliseconds now = monotonicNow();
    connection.clock = {now - connection.secondsPlayed * kSecond, now, false};
    connection.lastReading = replay.reading;
    sendSideMessage(kResumedMessage);
    connection.told = {};
    sendDueReports();
    std::string_view tail = asText(replayTail(replay));
    while (!tail.empty()) {
        const std::string_view piece{tail.data(), std::min(tail.size(), kPieceSize)};
        sendText(piece);
        tail.remove_prefix(piece.size());
    }
}

// The time the record's game has had: from its start, or none for a start
// yet to come; a game that has had all its time is not picked up.
Refusal checkTimePlayed() {
    connection.secondsPlayed = std::max<std::int64_t>(0, calendarSecond() - replay.record.start);
    const Milliseconds run = connection.options.limits.run;
    if (run > 0 && connection.secondsPlayed >= run / kSecond) {
        return Refusal::HourOver;
    }
    return Refusal::None;
}

// The connection's first line began with RS: it is taken whole, the bytes
// after it kept for the game, and the replay begins if the record holds.
void takeFirstLine(std::string_view data) {
    clearReplay(replay);
    for (;;) {
        const std::size_t end = data.find('\n');
        addToLine(replay, textBefore(data, end));
        if (end != std::string_view::npos) {
            connection.pendingInput = textFrom(data, end + 1);
            break;
        }
        data = receiveData();
        if (data.empty()) {
            tellRefusal(Refusal::Malformed);
            return;
        }
    }
    Refusal why = beginReplay(replay);
    if (why == Refusal::None) {
        why = checkTimePlayed();
    }
    if (why == Refusal::None && connection.earlyTooLong) {
        why = Refusal::NotThisScreen;
    }
    if (why != Refusal::None) {
        tellRefusal(why);
        return;
    }
    replayWritten(replay, {connection.early.data(), connection.earlySize});
    connection.pickUp = PickUp::Replaying;
    connection.replayDeadline = monotonicNow() + kReplayTimeLimit;
}

// A line that starts with RS after the first is a record come late: it
// never reaches the game, and the player is told once for each.
std::string_view withoutLateRecords(std::string_view data) {
    std::size_t kept = 0;
    for (const char c : data) {
        if (connection.inputAtLineStart && c == static_cast<char>(kRecordSeparator)) {
            connection.inLateRecord = true;
        }
        if (!connection.inLateRecord) {
            connection.input[kept++] = static_cast<std::uint8_t>(c);
        } else if (c == '\n') {
            connection.inLateRecord = false;
            sendLine(refusalLine(Refusal::NotFirst));
        }
        connection.inputAtLineStart = c == '\n';
    }
    return asText(std::span(connection.input).first(kept));
}

// The game's read while a replay lasts: the record's next input, or, once
// the record has no more, nothing (the read goes on live).
std::string_view replayedInput() {
    if (replayMustStop()) {
        return {};
    }
    const ReplayStep step = replayInput(replay, connection.input);
    switch (step.kind) {
        case ReplayStepKind::Input:
            return asText(std::span(connection.input).first(step.size));
        case ReplayStepKind::Done:
            finishReplay();
            break;
        case ReplayStepKind::Refused:
        case ReplayStepKind::Reading:
            refuseReplay(Refusal::NotThisScreen);
            break;
    }
    return {};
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
    connection.pickUp = options.resumable ? PickUp::Awaiting : PickUp::Off;
    connection.pendingInput = {};
    connection.inputAtLineStart = true;
    connection.inLateRecord = false;
    connection.earlySize = 0;
    connection.earlyTooLong = false;
    openPlayerConnection(isTelnet());
    if (isTelnet()) {
        std::array<std::uint8_t, kOffersSize> offers{};
        send(std::span(offers).first(offerOptions(connection.filter, offers)));
    }
    if (options.resumable) {
        connection.lastReading = calendarSecond();
        std::array<char, kStartPieceCapacity> piece{};
        sendRecordPiece({piece.data(), startPiece(connection.lastReading, piece)});
    }
}

bool startAfresh() {
    if (connection.pickUp == PickUp::Replaying) {
        refuseReplay(Refusal::Ended);  // the record's game said farewell
    }
    if (connection.pickUp != PickUp::Refused) {
        return false;
    }
    connection.pickUp = PickUp::Afresh;
    return true;
}

void closeConnection() {
    sayWhyTheGameEnded();
    endPlayerConnection();
}

std::time_t gameClockReading() {
    switch (connection.pickUp) {
        case PickUp::Replaying: {
            if (replayMustStop()) {
                return 0;
            }
            const ReplayStep step = replayReading(replay);
            if (step.kind == ReplayStepKind::Reading) {
                return static_cast<std::time_t>(step.reading);
            }
            if (step.kind != ReplayStepKind::Done) {
                refuseReplay(Refusal::NotThisScreen);
                return 0;
            }
            finishReplay();
            if (connection.pickUp != PickUp::Off) {
                return 0;
            }
            break;
        }
        case PickUp::Refused:
        case PickUp::Afresh:
            return 0;  // a game winding down unseen rolls nothing that matters
        case PickUp::Off:
        case PickUp::Awaiting:
            break;
    }
    if (!connection.options.resumable) {
        return calendarNow();
    }
    const std::int64_t now = calendarSecond();
    recordReading(now);
    return static_cast<std::time_t>(now);
}

}  // namespace mud::served

namespace mud {

std::string_view readInput() {
    using namespace served;
    for (;;) {
        switch (connection.pickUp) {
            case PickUp::Replaying: {
                const std::string_view replayed = replayedInput();
                if (connection.pickUp == PickUp::Replaying) {
                    return replayed;
                }
                continue;
            }
            case PickUp::Refused:
                return {};  // the replayed game winds down
            case PickUp::Afresh:
                connection.pickUp = PickUp::Off;
                break;
            case PickUp::Off:
            case PickUp::Awaiting:
                break;
        }
        std::string_view data = connection.pendingInput;
        connection.pendingInput = {};
        if (data.empty()) {
            data = receiveData();
        }
        if (data.empty() || !connection.options.resumable) {
            if (connection.pickUp == PickUp::Awaiting) {
                connection.pickUp = PickUp::Off;
            }
            return data;
        }
        if (connection.pickUp == PickUp::Awaiting) {
            connection.pickUp = PickUp::Off;
            if (data.front() == static_cast<char>(kRecordSeparator)) {
                takeFirstLine(textFrom(data, 1));
                continue;
            }
        }
        data = withoutLateRecords(data);
        if (!data.empty()) {
            recordInput(data);
            return data;
        }
    }
}

void writeOutput(std::string_view bytes) {
    using served::connection;
    using served::PickUp;
    switch (connection.pickUp) {
        case PickUp::Replaying:
            served::replayWritten(served::replay, bytes);
            return;
        case PickUp::Refused:
        case PickUp::Afresh:
            return;  // unseen: the player has this text already, or never will
        case PickUp::Awaiting: {
            const std::size_t room = connection.early.size() - connection.earlySize;
            connection.earlyTooLong = connection.earlyTooLong || bytes.size() > room;
            const std::size_t taken = std::min(bytes.size(), room);
            std::copy_n(
                bytes.begin(), taken,
                connection.early.begin() + static_cast<std::ptrdiff_t>(connection.earlySize));
            connection.earlySize += taken;
            break;
        }
        case PickUp::Off:
            break;
    }
    while (!bytes.empty()) {
        const std::string_view piece{bytes.data(), std::min(bytes.size(), served::kPieceSize)};
        served::sendText(piece);
        bytes.remove_prefix(piece.size());
    }
}

}  // namespace mud
