// The relay from the connection to the game: reads what the player sends,
// passes it through the input filter, hands the data to the game and the
// answers back to the player, until the game ends.
#pragma once

#include "telnet/game_process.h"

namespace mud::telnet {

// Reads the connection on standard input and answers on standard output.
// Returns once the game has ended and been reaped. When the player goes away
// or a command ends the input, the game's input is closed and the relay waits
// for the game to wind down by itself.
void relayUntilGameEnds(GameProcess& game);

}  // namespace mud::telnet
