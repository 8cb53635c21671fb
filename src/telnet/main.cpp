// The telnet filter's entry point: mud-battle-telnet GAME starts the game at
// the path GAME behind the filter and ends as the game ends. Standard input
// and output are the player's connection, as socket activation passes it.
#include <unistd.h>

#include <string_view>

#include "telnet/game_process.h"
#include "telnet/relay.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        constexpr std::string_view kUsage = "usage: mud-battle-telnet GAME\n";
        // Should even standard error fail, there is no one left to tell.
        [[maybe_unused]] const ssize_t written =
            ::write(STDERR_FILENO, kUsage.data(), kUsage.size());
        return 2;
    }
    mud::telnet::GameProcess game;
    if (!mud::telnet::startGame(argv[1], game)) {
        return 1;
    }
    mud::telnet::relayUntilGameEnds(game);
    mud::telnet::endAsTheGameEnded(game);
}
