// The game as the filter's child: started with a pipe from the filter as its
// standard input and the connection as its standard output, watched while it
// runs, and its end handed on as the filter's own.
#pragma once

#include <sys/types.h>

#include <csignal>

namespace mud::telnet {

struct GameProcess {
    pid_t pid = -1;
    int input = -1;  // the write end of the game's standard input; -1 once closed
    int status = 0;  // as waitpid reports it, once `ended`
    bool ended = false;
    // The filter's signal mask while it waits for the connection or the pipe:
    // the one it started with, in which SIGCHLD can wake the wait. Outside
    // those waits SIGCHLD stays blocked, so the game's end is never missed.
    sigset_t waitMask{};
};

// Starts the program at `path` (no search of PATH, no shell) with standard
// error and output shared with the filter. False, with a line on standard
// error, when it cannot start; a program that exists but cannot run ends at
// once with status 127.
bool startGame(const char* path, GameProcess& game);

// True once the game has ended; reaps it without waiting.
bool gameHasEnded(GameProcess& game);

// Closes the game's standard input, if still open: the game reads end of input.
void endGameInput(GameProcess& game);

// Waits until the game has ended.
void waitForGame(GameProcess& game);

// Ends the filter as the game ended: with its exit status, or by SIGPIPE, which
// the service counts as a clean end, for a game ended by SIGPIPE; another
// signal is exit status 128 plus its number, with a line on standard error.
[[noreturn]] void endAsTheGameEnded(const GameProcess& game);

}  // namespace mud::telnet
