// The main menu and the loop around it that runs every fight.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "menu/game_state.h"

namespace mud {

enum MenuChoice : std::int16_t {
    kMenuExit = 0,
    kMenuBeginCombat = 1,
    kMenuStatus = 2,
    kMenuExplanation = 3,
};

inline constexpr std::array<std::string_view, 6> kMainMenu{
    "Welcome to Quennar's MUD battle simulator 1.1",
    "Please make a choice:",
    "1 - begin combat",
    "2 - check current status",
    "3 - please explain what the hell is going on here...?",
    "0 - exit program",
};
inline constexpr std::string_view kFarewellLine =
    "Perhaps I might find braver warriors elsewhere...";

// Shows the main menu and acts on each choice until the player exits.
void runMainLoop(GameState& state);

}  // namespace mud
