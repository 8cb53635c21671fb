// The filter's loop over the connection, in fixed buffers: a flood of any
// length passes in constant memory, a read at a time. The game's lines do not
// pass here: they go from the game straight to the connection.
#include "telnet/relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include "telnet/input_filter.h"

namespace mud::telnet {
namespace {

constexpr std::size_t kReadSize = 4096;
// Room for the answers to a read of a flood of commands, a part at a time.
constexpr std::size_t kReplyRoom = 256;
static_assert(kReplyRoom >= kLongestReply);
// What is drained of the connection at the end, so that a close with unread
// input does not reset the connection before the player has read the farewell.
constexpr int kDrainReads = 16;

enum class Wait : std::uint8_t { Ready, GameEnded, Failed };

// Waits for `events` on `fd`; the game's end breaks the wait.
Wait waitFor(int fd, short events, GameProcess& game) {
    for (;;) {
        if (gameHasEnded(game)) {
            return Wait::GameEnded;
        }
        pollfd watched{fd, events, 0};
        const int ready = ::ppoll(&watched, 1, nullptr, &game.waitMask);
        if (ready > 0) {
            return Wait::Ready;
        }
        if (ready < 0 && errno != EINTR) {
            return Wait::Failed;
        }
    }
}

// Every byte to the game, waiting for room in the pipe as long as the game
// runs. False once the game cannot take more.
bool passToGame(std::span<const std::uint8_t> bytes, GameProcess& game) {
    while (!bytes.empty() && game.input >= 0) {
        const ssize_t written = ::write(game.input, bytes.data(), bytes.size());
        if (written >= 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        } else if (errno == EAGAIN) {
            if (waitFor(game.input, POLLOUT, game) != Wait::Ready) {
                return false;
            }
        } else if (errno != EINTR) {
            return false;
        }
    }
    return bytes.empty();
}

// Writes to the connection without blocking on it: the socket's file is the
// game's standard output too, so its flags stay as they are and each send
// says it must not wait; a standard output that is no socket is written
// plainly.
ssize_t sendSome(std::span<const std::uint8_t> bytes) {
    const ssize_t sent =
        ::send(STDOUT_FILENO, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == ENOTSOCK) {
        return ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    }
    return sent;
}

// False once the player cannot be answered.
bool answerPlayer(std::span<const std::uint8_t> bytes, GameProcess& game) {
    while (!bytes.empty()) {
        const ssize_t sent = sendSome(bytes);
        if (sent >= 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (waitFor(STDOUT_FILENO, POLLOUT, game) != Wait::Ready) {
                return false;
            }
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

struct Buffers {
    std::array<std::uint8_t, kReadSize> received{};
    std::array<std::uint8_t, kReadSize> data{};
    std::array<std::uint8_t, kReplyRoom> replies{};
};

// Filters one read: data to the game first, then the answers, then the end
// of input if a command asked for it. False once the player cannot be answered.
bool filterRead(std::span<const std::uint8_t> input, FilterState& state, Buffers& buffers,
                GameProcess& game) {
    const FilterBuffers out{buffers.data, buffers.replies};
    while (!input.empty()) {
        const FilterStep step = filterInput(state, input, out);
        input = input.subspan(step.consumed);
        if (!passToGame(std::span(buffers.data).first(step.dataSize), game)) {
            endGameInput(game);
        }
        if (!answerPlayer(std::span(buffers.replies).first(step.replySize), game)) {
            return false;
        }
        if (state.inputEnded) {
            endGameInput(game);
        }
    }
    return true;
}

// Reads what has already arrived, without waiting for more.
void drainConnection(Buffers& buffers) {
    for (int read = 0; read < kDrainReads; ++read) {
        if (::recv(STDIN_FILENO, buffers.received.data(), buffers.received.size(), MSG_DONTWAIT) <=
            0) {
            return;
        }
    }
}

}  // namespace

void relayUntilGameEnds(GameProcess& game) {
    Buffers buffers;
    FilterState state;
    for (;;) {
        const Wait wait = waitFor(STDIN_FILENO, POLLIN, game);
        if (wait == Wait::GameEnded) {
            drainConnection(buffers);
            return;
        }
        if (wait == Wait::Failed) {
            break;
        }
        const ssize_t count =
            ::read(STDIN_FILENO, buffers.received.data(), buffers.received.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // End of file is the player's FIN; an error is most often a reset.
        if (count <= 0) {
            break;
        }
        const auto received = std::span(buffers.received).first(static_cast<std::size_t>(count));
        if (!filterRead(received, state, buffers, game)) {
            break;
        }
    }
    // The player is gone: the game reads end of input and winds down by itself.
    endGameInput(game);
    waitForGame(game);
}

}  // namespace mud::telnet
