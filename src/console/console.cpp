// Line output and number input on the standard streams.
#include "console/console.h"

#include <array>
#include <charconv>
#include <iostream>
#include <streambuf>

#include "menu/game_state.h"

namespace mud {
namespace {

using Traits = std::streambuf::traits_type;

// Digits beyond this no longer change the stored value (it is already clamped),
// so a number of any length is read in constant memory.
constexpr int kMagnitudeCap = 100'000;

void endLine() {
    std::cout.put('\n');
    std::cout.flush();
}

bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

bool isWhiteSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns the first character that is not white space, left unread, or eof.
int skipWhiteSpace(std::streambuf& source) {
    int c = source.sgetc();
    while (c != Traits::eof() && isWhiteSpace(c)) {
        c = source.snextc();
    }
    return c;
}

// Consumes up to and including the next line end; false if input ends first.
bool discardRestOfLine(std::streambuf& source) {
    for (int c = source.sbumpc(); c != Traits::eof(); c = source.sbumpc()) {
        if (c == '\n') {
            return true;
        }
    }
    return false;
}

}  // namespace

void sayLine(std::string_view text) {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    endLine();
}

void sayBlank() {
    endLine();
}

void sayValueLine(std::string_view label, std::int16_t value, std::string_view suffix) {
    std::array<char, 8> digits{};
    auto* const written = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    std::cout.write(label.data(), static_cast<std::streamsize>(label.size()));
    std::cout.write(digits.data(), written - digits.data());
    std::cout.write(suffix.data(), static_cast<std::streamsize>(suffix.size()));
    endLine();
}

// The state of standard input is kept in std::cin's own flags:
//   failbit alone   the last read met bad input; this one discards the rest of its line
//   eofbit alone    the last read ran into end of input after a number or sign;
//                   this one finds nothing more and leaves the field unchanged
//   eofbit|failbit  input has ended; every read stores 0 and consumes nothing
void readNumber(std::int16_t& field) {
    std::istream& in = std::cin;
    constexpr auto ended = std::ios_base::eofbit | std::ios_base::failbit;
    std::streambuf* const source = in.rdbuf();
    if (source == nullptr || (in.rdstate() & ended) == ended || in.bad()) {
        field = 0;
        return;
    }
    if (in.eof()) {
        in.setstate(std::ios_base::failbit);
        return;
    }
    if (in.fail()) {
        in.clear();
        if (!discardRestOfLine(*source)) {
            in.setstate(ended);
            return;
        }
    }

    int c = skipWhiteSpace(*source);
    if (c == Traits::eof()) {
        in.setstate(ended);
        return;
    }
    const bool negative = c == '-';
    if (c == '+' || c == '-') {
        c = source->snextc();
    }
    if (!isDigit(c)) {
        field = 0;
        in.setstate(c == Traits::eof() ? std::ios_base::eofbit : std::ios_base::failbit);
        return;
    }

    int magnitude = 0;
    while (isDigit(c)) {
        magnitude = std::min(magnitude * 10 + (c - '0'), kMagnitudeCap);
        c = source->snextc();
    }
    const int value = negative ? -magnitude : magnitude;
    storeSaturated(field, value);
    if (c == Traits::eof()) {
        // Past the end there is no line left to discard, so a number out of
        // range at the very end leaves input just as an ordinary one does.
        in.setstate(std::ios_base::eofbit);
    } else if (field != value) {
        in.setstate(std::ios_base::failbit);
    }
}

}  // namespace mud
