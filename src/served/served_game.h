// A whole served game: the game on the player's connection from its first
// line to its last, for the entry point and for the tests that play one in
// process.
#pragma once

#include "served/serve_options.h"

namespace mud::served {

// Plays one game from a fresh state on the connection the options describe,
// and once more from the start should a record handed over first be refused
// halfway through its replay.
void playServedGame(const ServeOptions& options);

}  // namespace mud::served
