// Prints a GameState field by field, so that a test comparing whole states
// shows which numbers differ.
#pragma once

#include <ostream>

#include "menu/game_state.h"

namespace mud {

// Found by GoogleTest through the argument's namespace.
void PrintTo(const GameState& state, std::ostream* os);

}  // namespace mud
