// The console's one view of its two descriptors: the bytes that come in on
// standard input and the lines that go out on standard output. The game links
// the descriptors themselves; a test build links stand-ins of its own.
#pragma once

#include <string_view>

namespace mud {

// The next bytes of standard input, waiting as long as none have come; empty
// once input has ended or can no longer be read. They stay valid until the
// next call.
std::string_view readInput();

// Hands all of `bytes` to standard output. If they cannot be written, the game
// ends there and then, with one line on standard error and exit status 1.
void writeOutput(std::string_view bytes);

}  // namespace mud
