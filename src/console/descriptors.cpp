// Standard input and output as the shipped game has them: descriptors 0 and 1,
// read and written with the system calls themselves. A signal that interrupts
// a call is ridden out, a descriptor left in non-blocking mode is waited on,
// a short write is completed; a read that fails ends the input, and a write
// that fails ends the game. A reader that went away ends it as it ends any
// filter: by SIGPIPE, unless that is ignored.
#include "console/descriptors.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "console/write_error.h"

namespace mud {
namespace {

// A block of input at a time: a scripted game arrives in a handful of reads.
constexpr std::size_t kInputCapacity = 4096;

std::array<char, kInputCapacity> input;

bool wouldBlock(int error) {
    // The two are the same number on Linux, but POSIX lets them differ.
    // NOLINTNEXTLINE(misc-redundant-expression)
    return error == EAGAIN || error == EWOULDBLOCK;
}

// A descriptor in non-blocking mode answers at once that it is not ready:
// wait here until it is, as a blocking one would have waited in the call.
// False, with errno set, if even the wait fails.
bool awaitReady(int descriptor, short events) {
    pollfd watched{descriptor, events, 0};
    for (;;) {
        if (::poll(&watched, 1, -1) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

std::string_view readInput() {
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, input.data(), input.size());
        if (got > 0) {
            return {input.data(), static_cast<std::size_t>(got)};
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && wouldBlock(errno) && awaitReady(STDIN_FILENO, POLLIN)) {
            continue;
        }
        // The end, or an error (EIO, ECONNRESET from a socket) that ends it.
        return {};
    }
}

void writeOutput(std::string_view bytes) {
    bool resetSeen = false;
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno == ECONNRESET && !resetSeen) {
            // A socket whose player reset the connection says so once; the
            // next write finds the broken pipe, with its SIGPIPE, as for a
            // player who closed it.
            resetSeen = true;
        } else if (errno != EINTR && (!wouldBlock(errno) || !awaitReady(STDOUT_FILENO, POLLOUT))) {
            // Neither interrupted nor to be waited for: the line cannot go out.
            endOnWriteError("mud-battle", errno);
        }
    }
}

}  // namespace mud
