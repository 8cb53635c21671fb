// The player's connection as the served game has it: standard input and
// output, the one socket that socket activation passes (or websocketd's two
// pipes), read and written with the system calls themselves. Every wait for
// the player is in poll, bounded by the deadline it is given; the
// descriptors' own flags are left as they came, so that a socket is sent to
// without blocking by a flag of each call, and a pipe is written once poll
// finds room in it.
#include "served/player_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "console/write_error.h"

namespace mud::served {
namespace {

// How long the end of a connection waits for the player to take the last
// lines and close, and how much of what they still send it reads meanwhile:
// enough for any client's typing ahead, while a flood past it is left
// unread, and the window it fills holds the flood back at no cost.
constexpr Milliseconds kLingerTime = 2 * kSecond;
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
constexpr std::size_t kLingerReadSize = 4096;

// How standard output is written without waiting past a deadline.
enum class OutputKind : std::uint8_t {
    Socket,  // told not to wait, by a flag of each send
    Pipe,    // written once poll has found room
    Other,   // a file or a device, written as it is
};

OutputKind outputKind = OutputKind::Other;

bool wouldBlock(int error) {
    // The two are the same number on Linux, but POSIX lets them differ.
    // NOLINTNEXTLINE(misc-redundant-expression)
    return error == EAGAIN || error == EWOULDBLOCK;
}

mode_t fileType(int descriptor) {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

bool isSocket(int descriptor) {
    return fileType(descriptor) == S_IFSOCK;
}

// poll's timeout for a deadline: -1 without one, 0 once it has passed.
int timeoutUntil(Milliseconds deadline) {
    if (deadline == kNoDeadline) {
        return -1;
    }
    return static_cast<int>(std::clamp<Milliseconds>(deadline - monotonicNow(), 0, INT_MAX));
}

// Waits for the events that `watched` asks for until the deadline; false if
// it came first. A failing poll counts as ready: the call that follows meets
// the fault.
bool awaitReady(pollfd watched, Milliseconds deadline) {
    for (;;) {
        const int ready = ::poll(&watched, 1, timeoutUntil(deadline));
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return true;
        }
        if (ready == 0 && timeoutUntil(deadline) == 0) {
            return false;
        }
    }
}

// One write of what fits: a socket is told not to wait, a pipe is written
// once poll has found room (a pipe with room takes a line whole), and a file
// or a device (a terminal) as it is.
ssize_t writeSome(std::span<const std::uint8_t> bytes, Milliseconds deadline) {
    if (outputKind == OutputKind::Socket) {
        return ::send(STDOUT_FILENO, bytes.data(), bytes.size(), MSG_DONTWAIT);
    }
    if (outputKind == OutputKind::Pipe && !awaitReady({STDOUT_FILENO, POLLOUT, 0}, deadline)) {
        errno = EAGAIN;
        return -1;
    }
    return ::write(STDOUT_FILENO, bytes.data(), bytes.size());
}

}  // namespace

Milliseconds monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<Milliseconds>(now.tv_sec) * kSecond + now.tv_nsec / 1'000'000;
}

std::time_t calendarNow() {
    return std::time(nullptr);
}

void openPlayerConnection(bool telnet) {
    const mode_t output = fileType(STDOUT_FILENO);
    outputKind = output == S_IFSOCK  ? OutputKind::Socket
                 : output == S_IFIFO ? OutputKind::Pipe
                                     : OutputKind::Other;
    if (telnet && isSocket(STDIN_FILENO)) {
        // Telnet's Synch sends its IAC as urgent data: left out of the
        // stream, the DM after it would reach the game as a byte.
        const int on = 1;
        ::setsockopt(STDIN_FILENO, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    }
}

Received receiveFromPlayer(std::span<std::uint8_t> room, Milliseconds deadline) {
    for (;;) {
        if (!awaitReady({STDIN_FILENO, POLLIN, 0}, deadline)) {
            return {Arrival::TimedOut, 0};
        }
        const ssize_t got = ::read(STDIN_FILENO, room.data(), room.size());
        if (got > 0) {
            return {Arrival::Bytes, static_cast<std::size_t>(got)};
        }
        if (got < 0 && (errno == EINTR || wouldBlock(errno))) {
            continue;
        }
        // The end, or an error (ECONNRESET most often) that ends it.
        return {Arrival::Ended, 0};
    }
}

bool sendToPlayer(std::span<const std::uint8_t> bytes, Milliseconds deadline) {
    bool resetSeen = false;
    while (!bytes.empty()) {
        const ssize_t written = writeSome(bytes, deadline);
        if (written >= 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        } else if (errno == ECONNRESET && !resetSeen) {
            // A player who reset the connection: the next write finds the
            // broken pipe, with its SIGPIPE, as for a player who closed it.
            resetSeen = true;
        } else if (wouldBlock(errno)) {
            if (!awaitReady({STDOUT_FILENO, POLLOUT, 0}, deadline)) {
                return false;
            }
        } else if (errno != EINTR) {
            endOnWriteError("mud-battle-telnet", errno);
        }
    }
    return true;
}

void endPlayerConnection() {
    if (!isSocket(STDOUT_FILENO)) {
        return;
    }
    // The end of the game's output: the FIN follows the last line, and the
    // connection stays open to take what the player still sends until they
    // close it or the time is up, so that no reset overtakes those lines.
    ::shutdown(STDOUT_FILENO, SHUT_WR);
    if (!isSocket(STDIN_FILENO)) {
        return;
    }
    const Milliseconds deadline = monotonicNow() + kLingerTime;
    std::array<std::uint8_t, kLingerReadSize> unread{};
    std::size_t discarded = 0;
    while (discarded < kLingerBytes) {
        if (!awaitReady({STDIN_FILENO, POLLIN, 0}, deadline)) {
            return;
        }
        const ssize_t got = ::recv(STDIN_FILENO, unread.data(), unread.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && !wouldBlock(errno))) {
            return;  // the player has closed or reset the connection
        }
        discarded += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    // A flood: left unread, waiting only for the player to go away.
    awaitReady({STDIN_FILENO, 0, 0}, deadline);
}

}  // namespace mud::served
