// How a program of the game ends when its output cannot be written: the one
// line on standard error and exit status 1, whatever descriptor it writes.
#pragma once

#include <string_view>

namespace mud {

// Writes "PROGRAM: write error: REASON" for `error` (an errno value) on
// standard error, in one write so that the line is never torn, and exits 1.
[[noreturn]] void endOnWriteError(std::string_view program, int error);

}  // namespace mud
