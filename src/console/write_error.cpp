// The one line a program of the game leaves on standard error when its output
// cannot be written, put together in a fixed buffer: the game allocates
// nothing, and may be out of room when it gets here.
#include "console/write_error.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace mud {

[[noreturn]] void endOnWriteError(std::string_view program, int error) {
    std::array<char, 256> message{};
    // One place is kept for the newline; a text that does not fit is cut.
    auto* end = message.begin();
    for (const std::string_view part :
         {program, std::string_view(": write error: "), std::string_view(std::strerror(error))}) {
        const auto room = static_cast<std::size_t>(message.end() - 1 - end);
        end = std::copy_n(part.data(), std::min(part.size(), room), end);
    }
    *end = '\n';
    const auto size = static_cast<std::size_t>(end + 1 - message.begin());
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message.data(), size);
    std::exit(1);
}

}  // namespace mud
