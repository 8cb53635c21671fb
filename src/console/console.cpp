// Line output and number input, over the console's own fixed buffers: each line
// is put together whole and handed to standard output in one piece, and input
// is taken a block at a time and read from the block.
#include "console/console.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>

#include "console/console_state.h"
#include "console/descriptors.h"
#include "console/number_reader.h"

namespace mud {
namespace {

// Digits beyond this no longer change the stored value (it is already at the
// nearer end of the range), so a number of any length is read in constant memory.
constexpr int kMagnitudeCap = 100'000;

// Where the input has no more characters to give.
constexpr int kEnd = -1;

// Everything the console keeps between calls, for the whole run: what one
// read leaves for the next, and the line being put together.
struct Console {
    std::string_view unread;  // taken from standard input, not read yet
    InputState state = InputState::Good;
    std::array<char, kLineCapacity> line{};
    std::size_t lineSize = 0;
};

Console console;

void put(std::string_view text) {
    while (!text.empty()) {
        if (console.lineSize == console.line.size()) {
            writeOutput({console.line.data(), console.lineSize});
            console.lineSize = 0;
        }
        const std::size_t room = console.line.size() - console.lineSize;
        const std::size_t taken = std::min(text.size(), room);
        std::copy_n(text.data(), taken,
                    console.line.begin() + static_cast<std::ptrdiff_t>(console.lineSize));
        console.lineSize += taken;
        text.remove_prefix(taken);
    }
}

void endLine() {
    put("\n");
    writeOutput({console.line.data(), console.lineSize});
    console.lineSize = 0;
}

// The next character, left unread, or kEnd once input has ended.
int peek() {
    if (console.unread.empty()) {
        console.unread = readInput();
        if (console.unread.empty()) {
            return kEnd;
        }
    }
    return static_cast<unsigned char>(console.unread.front());
}

// Consumes the character that peek gave.
void consume() {
    console.unread.remove_prefix(1);
}

// Consumes the character that peek gave and returns the one after it.
int next() {
    consume();
    return peek();
}

bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

bool isWhiteSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns the first character that is not white space, left unread, or kEnd.
int skipWhiteSpace() {
    int c = peek();
    while (isWhiteSpace(c)) {
        c = next();
    }
    return c;
}

// Consumes up to and including the next line end; false if input ends first.
bool discardRestOfLine() {
    for (int c = peek(); c != kEnd; c = next()) {
        if (c == '\n') {
            consume();
            return true;
        }
    }
    return false;
}

// A number beyond the 16-bit range reads as the nearer end of it. This is the
// rule of storeSaturated (menu/game_state.h) once more, kept here on purpose:
// the console is the layer everything else stands on and includes nothing of
// the game above it (tests/game/layering checks that), and what it clamps is a
// number typed, not a result computed, so the two may part one day.
std::int16_t nearestInRange(int value) {
    constexpr int lowest = std::numeric_limits<std::int16_t>::min();
    constexpr int highest = std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>(std::clamp(value, lowest, highest));
}

}  // namespace

void sayLine(std::string_view text) {
    put(text);
    endLine();
}

void sayBlank() {
    endLine();
}

void sayValueLine(std::string_view label, std::int16_t value, std::string_view suffix) {
    std::array<char, 8> digits{};
    const auto* const written =
        std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    put(label);
    put({digits.data(), static_cast<std::size_t>(written - digits.data())});
    put(suffix);
    endLine();
}

void readConsoleNumber(std::int16_t& field) {
    switch (console.state) {
        case InputState::Ended:
            field = 0;
            return;
        case InputState::NumberMetEnd:
            console.state = InputState::Ended;
            return;
        case InputState::BadInputToDiscard:
            console.state = InputState::Good;
            if (!discardRestOfLine()) {
                console.state = InputState::Ended;
                return;
            }
            break;
        case InputState::Good:
            break;
    }

    int c = skipWhiteSpace();
    if (c == kEnd) {
        console.state = InputState::Ended;
        return;
    }
    const bool negative = c == '-';
    if (c == '+' || c == '-') {
        c = next();
    }
    if (!isDigit(c)) {
        field = 0;
        console.state = c == kEnd ? InputState::NumberMetEnd : InputState::BadInputToDiscard;
        return;
    }

    int magnitude = 0;
    while (isDigit(c)) {
        magnitude = std::min(magnitude * 10 + (c - '0'), kMagnitudeCap);
        c = next();
    }
    const int value = negative ? -magnitude : magnitude;
    field = nearestInRange(value);
    if (c == kEnd) {
        // Past the end there is no line left to discard, so a number out of
        // range at the very end leaves input just as an ordinary one does.
        console.state = InputState::NumberMetEnd;
    } else if (field != value) {
        console.state = InputState::BadInputToDiscard;
    }
}

InputState inputState() {
    return console.state;
}

std::string_view bufferedInput() {
    return console.unread;
}

void restartConsole() {
    console.unread = {};
    console.state = InputState::Good;
    console.lineSize = 0;
}

}  // namespace mud
