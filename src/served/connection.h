// The served game's console descriptors: the game's input and output over the
// player's connection, in place of the bare game's standard input and output.
// On a telnet connection the player's bytes pass the input filter, whose
// answers leave between the game's lines, and every line ends in CR LF; on a
// plain one bytes and lines pass as they are. Either way the limits run: a
// silent player is warned and then ends the game's input, as does the end
// of the game's time. The game reads and writes through console/descriptors.h
// as ever; these calls begin and end the connection around it. With vitals
// asked for (GMCP on telnet, --vitals on plain), the messages of
// served/game_reports.h go before the line or the wait that follows a
// change; with end-of-record marks asked for, each wait has a prompt before
// its mark. Every line of the served game's own starts with a line end, and
// a game that a limit ended says why once more after its farewell. A
// number the player is still typing reaches the game once its end has
// come: one left unfinished when a limit ends the game is dropped. A
// resumable plain console sends the game's record as it grows
// (served/game_record.h) and takes one back as its first line: the game
// replays it unseen and goes on where the record's game stood, or, refused,
// begins afresh.
#pragma once

#include <cstddef>
#include <ctime>

#include "menu/game_state.h"
#include "served/serve_options.h"

namespace mud::served {

// The most a read from the player takes, and so the most data it gives the game.
inline constexpr std::size_t kReadSize = 4096;
// Room for the answers to a read of a flood of commands, a part at a time.
inline constexpr std::size_t kReplyRoom = 256;

// Before the game's first line: the limits start now. `game` is the record
// the game plays on, which lives until closeConnection: the connection reads
// the player's vitals and the fight from it before each of the game's lines
// and each wait for input, for the messages a client may take beside the
// text.
void openConnection(const ServeOptions& options, const GameState& game);

// After the game's main loop has returned: true when it ended only because a
// record handed back was refused mid-replay; the caller then plays a new
// game on the same connection, from a fresh state and a fresh console.
bool startAfresh();

// After the game's last line.
void closeConnection();

// The calendar clock as the game reads it for its rolls: the record's
// readings while a replay lasts, the real clock, recorded, after it.
std::time_t gameClockReading();

}  // namespace mud::served
