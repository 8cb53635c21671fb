// The served game's command line: which console it has on its connection,
// and its limits. Parsed by a pure function, so that every form is tested.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "served/session_limits.h"

namespace mud::served {

enum class ConsoleMode : std::uint8_t {
    Telnet,  // telnet's commands answered, lines ending in CR LF
    Plain,   // bytes in and lines out as the bare game has them
};

struct ServeOptions {
    ConsoleMode mode = ConsoleMode::Telnet;
    SessionLimits limits;
    // The plain console's vitals and fight messages beside the game's lines
    // (a telnet client asks for them by GMCP instead).
    bool vitals = false;
    // The plain console's record of the game beside its lines, and a record
    // taken back as a connection's first line (served/game_record.h), so
    // that a page picks its game up again after a lost link.
    bool resumable = false;
};

// The longest limit the options take: a year, far beyond any game.
inline constexpr Milliseconds kLongestLimit = Milliseconds{366} * 24 * kHour;

inline constexpr std::string_view kUsage =
    "usage: mud-battle-telnet [--plain [--vitals] [--resumable]] [--idle-limit=SECONDS]\n"
    "                          [--run-limit=SECONDS]\n";

// Reads the options after the program's name into `options`, which starts
// from its defaults. False for anything else: an unknown word, a limit that
// is not a whole number of seconds from 0 (no limit) to kLongestLimit,
// --vitals or --resumable without --plain.
bool parseServeOptions(std::span<const char* const> arguments, ServeOptions& options);

}  // namespace mud::served
