// What the number reader carries from one read to the next, and the calls that
// let a test look at it and start the console afresh.
#pragma once

#include <cstdint>
#include <string_view>

namespace mud {

enum class InputState : std::uint8_t {
    Good,               // read on
    BadInputToDiscard,  // the last read met bad input or a number out of range:
                        // the next one first discards the rest of its line
    NumberMetEnd,       // the last read ran into end of input after a number or
                        // a sign: the next one finds nothing more
    Ended,              // input has ended: every read stores 0 and consumes nothing
};

InputState inputState();
// The bytes taken from standard input that no read has consumed yet.
std::string_view bufferedInput();
// The console as it is at the start: nothing buffered, input good.
void restartConsole();

}  // namespace mud
