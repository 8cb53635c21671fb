// The game's record as text: its pieces put together and a record handed
// back checked, strictly, before any of it reaches the game.
#include "served/game_record.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace mud::served {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr std::string_view kHashDigits = "0123456789abcdef";

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The bytes of input that stand for themselves: all that the game reads as
// a number or skips, but the line end.
bool isLiteral(char c) {
    return isDigit(c) || c == '+' || c == '-' || c == ' ';
}

bool isLetterDelta(char c) {
    return c >= kFirstDeltaSign && c < kFirstDeltaSign + kLetterDeltas;
}

// Appends to a piece; the capacities are such that all of it fits.
struct PieceBuilder {
    std::span<char> out;
    std::size_t size = 0;

    void add(char c) {
        if (size < out.size()) {
            out[size++] = c;
        }
    }
    void add(std::string_view text) {
        for (const char c : text) {
            add(c);
        }
    }
    void addNumber(std::int64_t value) {
        std::array<char, 24> digits{};
        const auto* const end = std::to_chars(digits.begin(), digits.end(), value).ptr;
        add({digits.data(), static_cast<std::size_t>(end - digits.data())});
    }
};

// A number without a sign, leading zeros or more than `most` at the start of
// `text`: its value and the digits it took, or 0 digits for none.
struct Number {
    std::uint64_t value = 0;
    std::size_t digits = 0;
};

Number readNumber(std::string_view text, std::uint64_t most) {
    Number number;
    while (number.digits < text.size() && isDigit(text[number.digits])) {
        const auto digit = static_cast<std::uint64_t>(text[number.digits] - '0');
        if (number.digits == 1 && number.value == 0) {
            return {};  // a leading zero
        }
        if (number.value > (most - digit) / 10) {
            return {};  // beyond `most`
        }
        number.value = number.value * 10 + digit;
        ++number.digits;
    }
    return number;
}

int hexValue(char c, std::string_view digits) {
    const std::size_t at = digits.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// A reading's delta in its long form at `at` (just after the z), and the
// signs it took up to and including the closing ;, or 0 for a malformed one.
struct LongDelta {
    std::int64_t delta = 0;
    std::size_t consumed = 0;
};

LongDelta readLongDelta(std::string_view events, std::size_t at) {
    const bool negative = at < events.size() && events[at] == '-';
    const std::size_t from = at + (negative ? 1 : 0);
    const Number number = readNumber(textFrom(events, from), kLatestSecond);
    const std::size_t end = from + number.digits;
    if (number.digits == 0 || end >= events.size() || events[end] != kLongDeltaEnd) {
        return {};
    }
    const auto magnitude = static_cast<std::int64_t>(number.value);
    const std::int64_t delta = negative ? -magnitude : magnitude;
    // One spelling each: no -0, and 0 to 24 by their letters.
    if ((negative && magnitude == 0) || (delta >= 0 && delta < kLetterDeltas)) {
        return {};
    }
    return {delta, end + 1 - at + 1};
}

// One thing of the events at `at`: a byte of input or a reading, and the
// signs it takes; 0 signs for anything that is no thing in its one spelling.
struct Sign {
    std::size_t size = 0;
    bool reading = false;
    std::uint8_t byte = 0;   // input
    std::int64_t delta = 0;  // a reading
};

Sign readSign(std::string_view events, std::size_t at) {
    const char c = events[at];
    if (isLiteral(c)) {
        return {1, false, static_cast<std::uint8_t>(c)};
    }
    if (c == kLineEndSign) {
        return {1, false, '\n'};
    }
    if (isLetterDelta(c)) {
        return {1, true, 0, c - kFirstDeltaSign};
    }
    if (c == kLongDeltaSign) {
        const LongDelta longDelta = readLongDelta(events, at + 1);
        return {longDelta.consumed, true, 0, longDelta.delta};
    }
    if (c != kByteSign || at + 2 >= events.size()) {
        return {};
    }
    const int high = hexValue(events[at + 1], kHexDigits);
    const int low = hexValue(events[at + 2], kHexDigits);
    const char byte = static_cast<char>(high * 16 + low);
    if (high < 0 || low < 0 || isLiteral(byte) || byte == '\n') {
        return {};
    }
    return {3, false, static_cast<std::uint8_t>(byte)};
}

}  // namespace

std::size_t startPiece(std::time_t start, std::span<char, kStartPieceCapacity> out) {
    PieceBuilder piece{out};
    piece.add(kRecordVersion);
    piece.add(':');
    piece.addNumber(std::clamp<std::int64_t>(start, 0, kLatestSecond));
    piece.add(':');
    return piece.size;
}

std::size_t readingPiece(std::int64_t delta, std::span<char, kReadingPieceCapacity> out) {
    PieceBuilder piece{out};
    if (delta >= 0 && delta < kLetterDeltas) {
        piece.add(static_cast<char>(kFirstDeltaSign + delta));
        return piece.size;
    }
    piece.add(kLongDeltaSign);
    piece.addNumber(delta);
    piece.add(kLongDeltaEnd);
    return piece.size;
}

std::size_t inputPiece(std::string_view input, std::span<char> out) {
    PieceBuilder piece{out};
    for (const char c : input) {
        if (isLiteral(c)) {
            piece.add(c);
        } else if (c == '\n') {
            piece.add(kLineEndSign);
        } else {
            const auto byte = static_cast<std::uint8_t>(c);
            piece.add(kByteSign);
            piece.add(kHexDigits[byte >> 4U]);
            piece.add(kHexDigits[byte & 0x0fU]);
        }
    }
    return piece.size;
}

std::string_view refusalLine(Refusal why) {
    return kRefusalLines[static_cast<std::size_t>(why)];
}

Refusal parseRecord(std::string_view text, ParsedRecord& parsed) {
    if (text.size() > kRecordCapacity) {
        return Refusal::TooLong;
    }
    const std::size_t versionEnd = text.find(':');
    if (versionEnd == std::string_view::npos || versionEnd == 0 ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(versionEnd),
                     isDigit)) {
        return Refusal::Malformed;
    }
    if (textBefore(text, versionEnd) != kRecordVersion) {
        return Refusal::OtherVersion;
    }
    const std::string_view afterVersion = textFrom(text, versionEnd + 1);
    const Number start = readNumber(afterVersion, kLatestSecond);
    if (start.digits == 0 || start.digits >= afterVersion.size() ||
        afterVersion[start.digits] != ':') {
        return Refusal::Malformed;
    }
    const std::string_view events = textFrom(afterVersion, start.digits + 1);
    // Every sign of the events, and every reading within the calendar.
    auto reading = static_cast<std::int64_t>(start.value);
    for (std::size_t at = 0; at < events.size();) {
        const Sign sign = readSign(events, at);
        if (sign.size == 0) {
            return Refusal::Malformed;
        }
        reading += sign.delta;
        if (reading < 0 || reading > kLatestSecond) {
            return Refusal::Malformed;
        }
        at += sign.size;
    }
    parsed.start = static_cast<std::int64_t>(start.value);
    parsed.events = events;
    return Refusal::None;
}

Event nextEvent(std::string_view events, std::size_t at, std::span<std::uint8_t> room) {
    Event event;
    if (at >= events.size()) {
        return event;
    }
    if (const Sign first = readSign(events, at); first.reading) {
        return {EventKind::Reading, 0, first.delta, first.size};
    }
    event.kind = EventKind::Input;
    std::size_t from = at;
    while (from < events.size() && event.size < room.size()) {
        const Sign sign = readSign(events, from);
        if (sign.reading || sign.size == 0) {
            break;  // (no sign of size 0 in a checked record)
        }
        room[event.size++] = sign.byte;
        from += sign.size;
    }
    event.consumed = from - at;
    return event;
}

bool parseResumeLine(std::string_view line, ResumeRequest& request) {
    if (textBefore(line, kResumePackage.size()) != kResumePackage ||
        line.size() <= kResumePackage.size() || line[kResumePackage.size()] != ' ') {
        return false;
    }
    std::string_view rest = textFrom(line, kResumePackage.size() + 1);
    const Number shown = readNumber(rest, std::numeric_limits<std::uint32_t>::max());
    if (shown.digits == 0 || shown.digits >= rest.size() || rest[shown.digits] != ' ') {
        return false;
    }
    rest.remove_prefix(shown.digits + 1);
    constexpr std::size_t kHashSigns = 8;
    if (rest.size() <= kHashSigns || rest[kHashSigns] != ' ') {
        return false;
    }
    std::uint32_t hash = 0;
    for (std::size_t n = 0; n < kHashSigns; ++n) {
        const int value = hexValue(rest[n], kHashDigits);
        if (value < 0) {
            return false;
        }
        hash = hash * 16 + static_cast<std::uint32_t>(value);
    }
    request.shown = shown.value;
    request.hash = hash;
    request.record = textFrom(rest, kHashSigns + 1);
    return true;
}

}  // namespace mud::served
