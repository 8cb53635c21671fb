// The main menu and the fight loop that follows every choice.
#include "menu/main_loop.h"

#include "console/console.h"
#include "fight/enemy_turn.h"
#include "fight/fight_setup.h"
#include "fight/player_turn.h"
#include "menu/info_screens.h"

namespace mud {
namespace {

void showMainMenu() {
    sayBlank();
    for (const auto line : kMainMenu) {
        sayLine(line);
    }
}

// Runs after every main-menu choice, not only after "begin combat": only the
// setup starts a fight, so after any other choice it ends at its first test.
// A pass in which the fight ends is finished, death check included.
void runFightLoop(GameState& state) {
    while (state.inFight == 1) {
        runPlayerTurn(state);
        if (state.action == kActionEnemyTurn) {
            runEnemyTurn(state);
        }
        checkPlayerDeath(state);
    }
}

}  // namespace

void runMainLoop(GameState& state) {
    while (state.quitRequested != 1) {
        showMainMenu();
        readNumber(state.menuChoice);
        switch (state.menuChoice) {
            case kMenuExit:
                sayBlank();
                sayLine(kFarewellLine);
                state.quitRequested = 1;
                break;
            case kMenuBeginCombat:
                setUpFight(state);
                break;
            case kMenuStatus:
                showStartingStatus(state);
                break;
            case kMenuExplanation:
                showExplanation();
                break;
            default:
                break;  // any other number just shows the menu again
        }
        runFightLoop(state);
    }
}

}  // namespace mud
