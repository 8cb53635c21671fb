// The game's entry point: one GameState for the whole run, handed to the main loop.
#include "menu/game_state.h"
#include "menu/main_loop.h"

int main() {
    mud::GameState state;
    mud::runMainLoop(state);
    return 0;
}
