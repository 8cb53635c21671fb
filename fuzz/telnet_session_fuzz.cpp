// Plays one whole game through the served game's connection from arbitrary
// bytes: what a player sends, cut into reads and spread over time, through
// the telnet filter, the game, the line ends and the limits. Checks what any
// player must get: the game ends by itself; every write is one whole line,
// whole answers or one whole message beside the text, never a mix; GMCP's
// messages and end-of-record marks only to a client that said DO to them,
// each mark after its prompt in one write, and never two marks without text
// between; each of the served game's own lines starts with a line end of its
// own; each limit's line falls exactly when its time has come; nothing
// follows an end of the game's time but its winding down, and the farewell
// is last but for the reason of a limit's end after it.
//
// Byte 0: the limits (bits 0-3 the idle limit in seconds, 0 for none; bits
// 4-6 the run limit in 20 seconds, 0 for none; bit 7 the plain console).
// Byte 1: the player (bits 0-5 the size of a read less one; bit 6 stays
// connected after the last arrival; bit 7 stops reading after 30 seconds).
// Byte 2: the game's clock (bits 0-6; bit 7 the plain console's vitals). The rest: arrivals, each a
// gap in quarter seconds after the one before, a length, and that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_state.h"
#include "menu/game_state.h"
#include "menu/main_loop.h"
#include "served/connection.h"
#include "served/game_reports.h"
#include "served/served_game.h"
#include "served/session_limits.h"
#include "support/fixed_clock.h"
#include "support/scripted_player.h"

namespace {

using mud::served::kNoDeadline;
using mud::served::kSecond;
using mud::served::LimitEvent;
using mud::served::Milliseconds;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "telnet session check failed: %s: %.*s\n", what,
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

struct Setup {
    mud::served::ServeOptions options;
    mud::testing::PlayerScript script;
};

Setup readSetup(const std::uint8_t* data, std::size_t size) {
    const auto at = [&](std::size_t i) -> unsigned { return i < size ? data[i] : 0U; };
    Setup setup;
    setup.options.limits.idle = static_cast<Milliseconds>(at(0) & 0x0fU) * kSecond;
    setup.options.limits.run = static_cast<Milliseconds>((at(0) >> 4U) & 0x07U) * 20 * kSecond;
    if ((at(0) & 0x80U) != 0) {
        setup.options.mode = mud::served::ConsoleMode::Plain;
    }
    setup.script.readSize = 1 + (at(1) & 0x3fU);
    const bool noLimit = setup.options.limits.idle == 0 && setup.options.limits.run == 0;
    // With no limit, a player who stays silent would keep the game for good.
    setup.script.closesAtTheEnd = noLimit || (at(1) & 0x40U) == 0;
    if ((at(1) & 0x80U) != 0 && !noLimit) {
        setup.script.stopsReadingAt = 30 * kSecond;
    }
    mud::testing::setClock({static_cast<std::time_t>(at(2) & 0x7fU)});
    setup.options.vitals =
        setup.options.mode == mud::served::ConsoleMode::Plain && (at(2) & 0x80U) != 0;
    Milliseconds when = 0;
    for (std::size_t i = 3; i + 1 < size;) {
        when += static_cast<Milliseconds>(data[i]) * kSecond / 4;
        const std::size_t length = data[i + 1];
        const std::size_t from = i + 2;
        const std::size_t to = std::min(size, from + length);
        setup.script.arrivals.push_back(
            {when, std::string(reinterpret_cast<const char*>(data) + from, to - from)});
        i = to;
    }
    return setup;
}

// A write of the connection's negotiation: refusals, the timing mark's
// promise, the offers of end of record (25) and GMCP (201) and their
// agreement, and AYT's answer, nothing else.
bool isAnswers(std::string_view bytes) {
    constexpr std::string_view yes = "\r\n[Yes]\r\n";
    while (!bytes.empty()) {
        if (bytes.starts_with(yes)) {
            bytes.remove_prefix(yes.size());
            continue;
        }
        if (bytes.size() < 3 || bytes[0] != '\xff') {
            return false;
        }
        const auto verb = static_cast<std::uint8_t>(bytes[1]);
        const bool refusal = verb == 252 || verb == 254;
        const bool timingMark = verb == 251 && bytes[2] == '\x06';
        const bool offer = verb == 251 && (bytes[2] == '\x19' || bytes[2] == '\xc9');
        if (!refusal && !timingMark && !offer) {
            return false;
        }
        bytes.remove_prefix(3);
    }
    return true;
}

constexpr std::string_view kEndOfRecordMark = "\xff\xef";

// A wait's prompt and its mark, in one write: the player's numbers with no
// line end, nothing a client would read as a command, then the mark.
bool isMarkedPrompt(std::string_view bytes) {
    if (!bytes.ends_with(kEndOfRecordMark)) {
        return false;
    }
    const std::string_view prompt = bytes.substr(0, bytes.size() - kEndOfRecordMark.size());
    return prompt.starts_with(mud::served::kPromptHpLabel) &&
           prompt.ends_with(mud::served::kPromptEnd) &&
           prompt.find_first_of("\xff\r\n") == std::string_view::npos;
}

// One whole message beside the text, framed as the console has it: GMCP's
// subnegotiation on telnet, a line that starts with RS on plain.
bool isMessage(std::string_view bytes, bool telnet) {
    const std::string_view open = telnet ? "\xff\xfa\xc9" : "\x1e";
    const std::string_view close = telnet ? "\xff\xf0" : "\n";
    if (bytes.size() < open.size() + close.size() || !bytes.starts_with(open) ||
        !bytes.ends_with(close)) {
        return false;
    }
    const std::string_view message =
        bytes.substr(open.size(), bytes.size() - open.size() - close.size());
    const bool known = message.starts_with("Char.Vitals {") || message.starts_with("Char.Fight {");
    return known && message.ends_with('}') &&
           message.find_first_of("\xff\n\r") == std::string_view::npos;
}

// One whole line: its line end last and nowhere else, nothing a client would
// read as a command.
bool isWholeLine(std::string_view bytes, bool telnet) {
    const std::string_view end = telnet ? "\r\n" : "\n";
    if (!bytes.ends_with(end) || bytes.find('\n') != bytes.size() - 1) {
        return false;
    }
    if (!telnet) {
        return true;
    }
    return bytes.find('\r') == bytes.size() - 2 && bytes.find('\xff') == std::string_view::npos;
}

// A line of the connection's own starts with a line end of its own; the
// rest, or nothing for any other write.
std::string_view ownLineOf(std::string_view bytes, bool telnet) {
    const std::string_view end = telnet ? "\r\n" : "\n";
    return bytes.starts_with(end) && bytes.size() > end.size() ? bytes.substr(end.size())
                                                               : std::string_view{};
}

// Which end the reason after the farewell tells of, or None for another line.
LimitEvent reasonOf(std::string_view line) {
    if (line.starts_with(mud::served::kIdleReasonOpening)) {
        return LimitEvent::IdleEnd;
    }
    if (line.starts_with(mud::served::kRunReasonOpening)) {
        return LimitEvent::RunEnd;
    }
    return LimitEvent::None;
}

LimitEvent limitOf(std::string_view line) {
    if (line.starts_with(mud::served::kIdleWarningOpening)) {
        return LimitEvent::IdleWarning;
    }
    if (line.starts_with(mud::served::kIdleEndOpening)) {
        return LimitEvent::IdleEnd;
    }
    if (line.starts_with(mud::served::kRunEndOpening)) {
        return LimitEvent::RunEnd;
    }
    return LimitEvent::None;
}

// The last time the player was heard, at or before `when`: 0 for the start.
Milliseconds lastHeardBy(const std::vector<Milliseconds>& heard, Milliseconds when) {
    // The times only grow, so the last one not after `when` is the one.
    const auto after = std::upper_bound(heard.begin(), heard.end(), when);
    return after == heard.begin() ? 0 : *std::prev(after);
}

void checkLimitLine(LimitEvent event, Milliseconds when, const Setup& setup) {
    const mud::served::SessionLimits& limits = setup.options.limits;
    const Milliseconds heard = lastHeardBy(mud::testing::player().heard, when);
    switch (event) {
        case LimitEvent::IdleWarning:
            if (limits.idle == 0 ||
                when != heard + limits.idle - mud::served::idleWarningAhead(limits.idle)) {
                fail("a warning out of its time");
            }
            break;
        case LimitEvent::IdleEnd:
            if (limits.idle == 0 || when != heard + limits.idle) {
                fail("an idle end out of its time");
            }
            break;
        case LimitEvent::RunEnd:
            if (limits.run == 0 || when != limits.run) {
                fail("a run end out of its time");
            }
            break;
        case LimitEvent::None:
            break;
    }
}

// What the player's client asked for: a client that never said DO (anywhere
// at all, a subnegotiation's bytes too) gets neither marks nor messages.
struct Asked {
    bool marks = false;
    bool messages = false;
};

Asked askedFor(const Setup& setup) {
    if (setup.options.mode != mud::served::ConsoleMode::Telnet) {
        return {false, setup.options.vitals};
    }
    std::string everything;
    for (const mud::testing::Arrival& arrival : setup.script.arrivals) {
        everything += arrival.bytes;
    }
    return {everything.find("\xff\xfd\x19") != std::string::npos,
            everything.find("\xff\xfd\xc9") != std::string::npos};
}

// A write beside the game's text: a mark (never two for one prompt), the
// negotiation, or a message, each only if asked for. False for any other.
bool checkBesideTheText(std::string_view bytes, bool telnet, const Asked& asked, bool& marked) {
    if (telnet && isMarkedPrompt(bytes)) {
        if (!asked.marks || marked) {
            fail("an end-of-record mark unasked for or twice for one prompt");
        }
        marked = true;
        return true;
    }
    if (telnet && isAnswers(bytes)) {
        return true;
    }
    if (isMessage(bytes, telnet)) {
        if (!asked.messages) {
            fail("a message beside the text unasked for", bytes);
        }
        return true;
    }
    return false;
}

void checkSession(const Setup& setup) {
    const mud::testing::PlayerRecord& record = mud::testing::player();
    if (record.waitedForever) {
        fail("the game waited for what would never come");
    }
    const bool telnet = setup.options.mode == mud::served::ConsoleMode::Telnet;
    const Asked asked = askedFor(setup);
    LimitEvent endedBy = LimitEvent::None;
    bool marked = false;  // a mark since the last line
    std::string_view last;
    std::string_view beforeLast;
    for (const mud::testing::Sent& sent : record.sent) {
        const std::string_view bytes = sent.bytes;
        if (checkBesideTheText(bytes, telnet, asked, marked)) {
            continue;
        }
        const std::string_view own = ownLineOf(bytes, telnet);
        const LimitEvent event = limitOf(own);
        const LimitEvent reason = reasonOf(own);
        const bool ofItsOwn = event != LimitEvent::None || reason != LimitEvent::None;
        if (!isWholeLine(ofItsOwn ? own : bytes, telnet)) {
            fail("a write that is neither one whole line, whole answers nor a message", bytes);
        }
        marked = false;
        if (event != LimitEvent::None && endedBy != LimitEvent::None) {
            fail("a limit's line after the game's input ended by one", bytes);
        }
        if (reason != LimitEvent::None && reason != endedBy) {
            fail("a reason for an end that did not come", bytes);
        }
        checkLimitLine(event, sent.at, setup);
        if (event == LimitEvent::IdleEnd || event == LimitEvent::RunEnd) {
            endedBy = event;
        }
        beforeLast = last;
        last = bytes;
    }
    const std::string_view farewell = telnet
                                          ? "Perhaps I might find braver warriors elsewhere...\r\n"
                                          : "Perhaps I might find braver warriors elsewhere...\n";
    const bool cutOff = setup.script.stopsReadingAt != kNoDeadline;
    const bool toldWhy = reasonOf(ownLineOf(last, telnet)) != LimitEvent::None;
    if (!cutOff && (toldWhy ? beforeLast : last) != farewell) {
        fail("the session did not end with the farewell", last);
    }
    if (!cutOff && toldWhy != (endedBy != LimitEvent::None)) {
        fail("a limit's end not told once more after the farewell", last);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Setup setup = readSetup(data, size);
    mud::testing::startPlayer(setup.script);
    mud::restartConsole();
    mud::served::playServedGame(setup.options);
    checkSession(setup);
    return 0;
}
