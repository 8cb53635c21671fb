// The served game from its connection's opening to its close.
#include "served/served_game.h"

#include "console/console_state.h"
#include "menu/game_state.h"
#include "menu/main_loop.h"
#include "served/connection.h"

namespace mud::served {

void playServedGame(const ServeOptions& options) {
    GameState state;
    openConnection(options, state);
    runMainLoop(state);
    if (startAfresh()) {
        // A record refused mid-replay: the player gets a new game.
        state = GameState{};
        restartConsole();
        runMainLoop(state);
    }
    closeConnection();
}

}  // namespace mud::served
