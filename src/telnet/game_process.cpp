// Starts the game on a pipe, reaps it and ends the filter the way it ended.
#include "telnet/game_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace mud::telnet {
namespace {

void say(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

constexpr std::string_view kName = "mud-battle-telnet: ";

// Ends a line begun with say(): the reason that `error` gives.
void sayReason(int error) {
    say(": ");
    say(std::strerror(error));
    say("\n");
}

// Only SIGCHLD's arrival matters: it breaks the filter's wait so that it
// looks at the game.
void noteChild(int /*signal*/) {}

// The child's side, between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeGame(const char* path, int pipeRead, const sigset_t& originalMask) {
    ::sigprocmask(SIG_SETMASK, &originalMask, nullptr);
    if (pipeRead != STDIN_FILENO) {
        if (::dup2(pipeRead, STDIN_FILENO) < 0) {
            ::_exit(127);
        }
        ::close(pipeRead);
    }
    std::array<char*, 2> arguments{const_cast<char*>(path), nullptr};
    ::execv(path, arguments.data());
    const int error = errno;
    say(kName);
    say("cannot run ");
    say(path);
    sayReason(error);
    ::_exit(127);
}

}  // namespace

bool startGame(const char* path, GameProcess& game) {
    struct sigaction onChild {};
    onChild.sa_handler = noteChild;
    ::sigemptyset(&onChild.sa_mask);
    onChild.sa_flags = SA_NOCLDSTOP;
    sigset_t childOnly{};
    ::sigemptyset(&childOnly);
    ::sigaddset(&childOnly, SIGCHLD);
    if (::sigaction(SIGCHLD, &onChild, nullptr) != 0 ||
        ::sigprocmask(SIG_BLOCK, &childOnly, &game.waitMask) != 0) {
        const int error = errno;
        say(kName);
        say("cannot watch for the game's end");
        sayReason(error);
        return false;
    }
    ::sigdelset(&game.waitMask, SIGCHLD);

    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        const int error = errno;
        say(kName);
        say("cannot make a pipe for the game");
        sayReason(error);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        say(kName);
        say("cannot start the game");
        sayReason(error);
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    if (pid == 0) {
        becomeGame(path, ends[0], game.waitMask);
    }
    ::close(ends[0]);
    // The pipe's write end is the filter's alone: waiting for room in it is
    // done in poll, where the game's end can break the wait.
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    // A write to a game that has gone, or to a player who has, fails with
    // EPIPE instead of ending the filter before it can end as the game did.
    ::signal(SIGPIPE, SIG_IGN);
    game.pid = pid;
    game.input = ends[1];
    return true;
}

bool gameHasEnded(GameProcess& game) {
    if (!game.ended && ::waitpid(game.pid, &game.status, WNOHANG) == game.pid) {
        game.ended = true;
    }
    return game.ended;
}

void endGameInput(GameProcess& game) {
    if (game.input >= 0) {
        ::close(game.input);
        game.input = -1;
    }
}

void waitForGame(GameProcess& game) {
    while (!game.ended) {
        if (::waitpid(game.pid, &game.status, 0) == game.pid) {
            game.ended = true;
        } else if (errno != EINTR) {
            const int error = errno;
            say(kName);
            say("lost the game");
            sayReason(error);
            std::exit(1);
        }
    }
}

void endAsTheGameEnded(const GameProcess& game) {
    if (WIFEXITED(game.status)) {
        std::exit(WEXITSTATUS(game.status));
    }
    const int signal = WTERMSIG(game.status);
    if (signal == SIGPIPE) {
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t pipeOnly{};
        ::sigemptyset(&pipeOnly);
        ::sigaddset(&pipeOnly, SIGPIPE);
        ::sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr);
        ::raise(SIGPIPE);
    } else {
        say(kName);
        say("the game was ended by a signal: ");
        say(::strsignal(signal));
        say("\n");
    }
    std::exit(128 + signal);
}

}  // namespace mud::telnet
