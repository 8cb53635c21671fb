// Games picked up again by their record, through the served game's resumable
// plain connection, from arbitrary bytes. Two ways, by the low bit of byte 0:
//
// 0, a game cut off: a whole game is played from the input (its lines the
// player's arrivals, its clock readings made up from bytes 2-5), and the
// link is taken to drop after any write before its input ran out (bits 1-7
// of byte 0 say which). A new game is handed the record and the screen as a
// page would have them then, and the rest of the input: it must be picked
// up, and its text from there on must be the uninterrupted game's, byte for
// byte (unless the game wrote more past the screen than a pick-up sends).
//
// 1, any first line: RS and the input's bytes are the first line, what
// follows its line end the player's lines. The game must end by itself,
// answer the line once (picked up or refused); refused, it must play the
// rest exactly as a new game does.
//
// Byte 1: the size of a read less one (bits 0-5).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_state.h"
#include "menu/game_state.h"
#include "menu/main_loop.h"
#include "served/connection.h"
#include "served/game_record.h"
#include "served/replay.h"
#include "served/served_game.h"
#include "support/scripted_player.h"

namespace {

using mud::served::kSecond;
using mud::served::Milliseconds;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "game record check failed: %s: %.*s\n", what,
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

constexpr std::time_t kStart = 1'800'000'000;
constexpr std::string_view kRecordPrefix = "\x1eGame.Record ";
constexpr std::string_view kOwnLinePrefix = "\x1eServed.Line ";
constexpr std::string_view kResumed = "\x1eGame.Resumed {}\n";
constexpr std::string_view kRefused = "\x1eGame.Refused {}\n";

// What a page makes of a game's writes: the game's text (a line of the served
// game's own left out, as its mark says), the record, and where each write
// left them.
struct Seen {
    std::string text;
    std::string record;
    std::vector<std::size_t> textAt;  // after each write
    std::vector<std::size_t> recordAt;
    int resumed = 0;
    int refused = 0;
    std::size_t textAtAnswer = 0;  // the text before the answer to a pick-up
};

Seen seen(const std::vector<mud::testing::Sent>& writes) {
    Seen page;
    bool ownNext = false;
    for (const mud::testing::Sent& sent : writes) {
        const std::string_view bytes = sent.bytes;
        if (bytes.starts_with(kRecordPrefix)) {
            page.record +=
                bytes.substr(kRecordPrefix.size(), bytes.size() - kRecordPrefix.size() - 1);
        } else if (bytes.starts_with(kOwnLinePrefix)) {
            ownNext = true;
        } else if (bytes == kResumed || bytes == kRefused) {
            page.resumed += bytes == kResumed ? 1 : 0;
            page.refused += bytes == kRefused ? 1 : 0;
            page.textAtAnswer = page.text.size();
        } else if (bytes.starts_with("\x1e")) {
            // The vitals: beside the text.
        } else if (ownNext) {
            ownNext = false;
        } else {
            page.text += bytes;
        }
        page.textAt.push_back(page.text.size());
        page.recordAt.push_back(page.record.size());
    }
    return page;
}

// A piece of the record that holds a clock reading alone (a letter, or z
// and a number), with its line end.
bool isReadingPiece(std::string_view piece) {
    return piece.size() >= 2 && piece[0] >= 'a' && piece[0] <= 'z';
}

std::uint32_t hashOf(std::string_view bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), mud::served::kHashStart,
                           [](std::uint32_t hash, char c) {
                               return mud::served::hashByte(hash, static_cast<std::uint8_t>(c));
                           });
}

std::string resumeLine(std::string_view screen, std::string_view record) {
    std::array<char, 16> hash{};
    const std::size_t window = std::min<std::size_t>(screen.size(), mud::served::kHashWindow);
    std::snprintf(hash.data(), hash.size(), "%08x", hashOf(screen.substr(screen.size() - window)));
    return "\x1eGame.Resume " + std::to_string(screen.size()) + " " + hash.data() + " " +
           std::string(record) + "\n";
}

// The player's lines as arrivals a second apart, from `at` seconds on.
void addLines(std::vector<mud::testing::Arrival>& arrivals, std::string_view input,
              Milliseconds at) {
    while (!input.empty()) {
        const std::size_t end = std::min(input.find('\n'), input.size() - 1);
        arrivals.push_back({at, std::string(input.substr(0, end + 1))});
        input.remove_prefix(end + 1);
        at += kSecond;
    }
}

const mud::testing::PlayerRecord& play(mud::testing::PlayerScript script) {
    mud::testing::startPlayer(std::move(script));
    mud::restartConsole();
    mud::served::playServedGame({mud::served::ConsoleMode::Plain, {0, 0}, true, true});
    const auto& record = mud::testing::player();
    if (record.waitedForever) {
        fail("the game waited for what would never come");
    }
    return record;
}

// The input bytes a record holds.
std::size_t inputBytesOf(std::string_view record) {
    mud::served::ParsedRecord parsed;
    if (mud::served::parseRecord(record, parsed) != mud::served::Refusal::None) {
        fail("the game sent a record it would refuse", record);
    }
    std::size_t bytes = 0;
    std::array<std::uint8_t, 4096> room{};
    for (std::size_t at = 0;;) {
        const mud::served::Event event = mud::served::nextEvent(parsed.events, at, room);
        if (event.kind == mud::served::EventKind::End) {
            return bytes;
        }
        bytes += event.size;
        at += event.consumed;
    }
}

void cutOff(const std::uint8_t* data, std::size_t size) {
    const auto at = [&](std::size_t i) -> unsigned { return i < size ? data[i] : 0U; };
    std::string input(reinterpret_cast<const char*>(data) + std::min<std::size_t>(size, 6),
                      size - std::min<std::size_t>(size, 6));
    // No line of it a record: the round trip is for games as a page plays them.
    std::replace(input.begin(), input.end(), '\x1e', ' ');
    mud::testing::PlayerScript script;
    script.readSize = 1 + (at(1) & 0x3fU);
    addLines(script.arrivals, input, kSecond);
    std::vector<std::time_t> readings{kStart};
    for (std::size_t n = 0; n < 512; ++n) {
        readings.push_back(readings.back() + static_cast<std::int8_t>(at(2 + n % 4)));
    }
    script.calendar = readings;
    const Seen whole = seen(play(script).sent);
    const auto& writes = mud::testing::player().sent;
    const Milliseconds lastArrival = script.arrivals.empty() ? 0 : script.arrivals.back().at;
    // The drop comes before the last input the game took: what that input
    // does (its farewell, say) is for the uninterrupted game alone.
    std::size_t before = 0;
    for (std::size_t n = 0; n < writes.size() && writes[n].at < lastArrival; ++n) {
        const std::string_view bytes = writes[n].bytes;
        if (bytes.starts_with(kRecordPrefix) &&
            !isReadingPiece(bytes.substr(kRecordPrefix.size()))) {
            before = n;
        }
    }
    if (before == 0) {
        return;
    }
    const std::size_t drop = (at(0) >> 1U) * before / 128;
    const std::string screen = whole.text.substr(0, whole.textAt[drop]);
    const std::string record = whole.record.substr(0, whole.recordAt[drop]);
    const std::size_t taken = inputBytesOf(record);
    // Picked up a minute later: the readings go on where the record's stop.
    mud::testing::PlayerScript again;
    again.readSize = script.readSize;
    again.arrivals.push_back({0, resumeLine(screen, record)});
    addLines(again.arrivals, std::string_view(input).substr(taken), kSecond);
    const auto readingsTaken = static_cast<std::size_t>(
        std::count_if(record.begin(), record.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
    again.calendar = {kStart + 60, kStart + 60};
    again.calendar.insert(again.calendar.end(),
                          readings.begin() + static_cast<std::ptrdiff_t>(1 + readingsTaken),
                          readings.end());
    const Seen picked = seen(play(again).sent);
    if (whole.text.size() - screen.size() > mud::served::kTailCapacity) {
        return;  // more than a pick-up sends past the screen: refused, rightly
    }
    if (picked.resumed != 1 || picked.refused != 0) {
        fail("a record the game wrote was not picked up", record);
    }
    if (screen + picked.text.substr(picked.textAtAnswer) != whole.text) {
        fail("the game picked up went otherwise than the uninterrupted one", record);
    }
}

void anyFirstLine(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data) + std::min<std::size_t>(size, 2),
                            size - std::min<std::size_t>(size, 2));
    const std::size_t end = bytes.find('\n');
    const std::string rest = end == std::string::npos ? "" : bytes.substr(end + 1);
    mud::testing::PlayerScript script;
    script.readSize = 1 + ((size > 1 ? data[1] : 0U) & 0x3fU);
    script.arrivals.push_back({0, "\x1e" + bytes.substr(0, std::min(end, bytes.size()) + 1)});
    addLines(script.arrivals, rest, kSecond);
    script.calendar = {kStart};
    const Seen answered = seen(play(script).sent);
    if (answered.resumed + answered.refused != 1) {
        fail("a first line answered other than once", bytes);
    }
    if (answered.resumed == 1) {
        return;  // a record that holds: whatever game it makes is the player's own
    }
    // A new game's input is the rest less its records come late, which
    // never reach the game (a new game would take the first as its own).
    std::string later;
    for (std::string_view left = rest; !left.empty();) {
        const std::size_t lineEnd = std::min(left.find('\n'), left.size() - 1);
        if (left.front() != '\x1e') {
            later += left.substr(0, lineEnd + 1);
        }
        left.remove_prefix(lineEnd + 1);
    }
    mud::testing::PlayerScript fresh;
    fresh.readSize = script.readSize;
    addLines(fresh.arrivals, later, kSecond);
    fresh.calendar = {kStart};
    if (seen(play(fresh).sent).text != answered.text) {
        fail("a refused record's new game went otherwise than a new game", bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && (data[0] & 1U) != 0) {
        anyFirstLine(data, size);
    } else {
        cutOff(data, size);
    }
    return 0;
}
