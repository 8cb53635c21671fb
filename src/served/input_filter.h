// The filter over what the player sends: telnet's commands out, answers to
// them back, Ctrl-D as the end of input, what a front leaves of a Synch (a
// DM alone, or an IAC before a byte that names no command) dropped, the
// terminal's control sequences that keys such as the arrows send dropped,
// and every other byte on to the game.
// Of the options, the two the game offers (end of record and GMCP) turn on
// when the client agrees; every other one is refused.
// A pure function over a small state record, fed the bytes as they arrive, so
// that a command split between two reads reads the same as one in a single
// read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "served/telnet_commands.h"

namespace mud::served {

// Where in the stream the next byte falls.
enum class FilterPhase : std::uint8_t {
    Data,                 // plain bytes for the game
    AfterCarriageReturn,  // the last byte for the game was CR: a NUL here is its pair
    Command,              // after IAC
    Option,               // after a negotiation verb, which `verb` holds
    Subnegotiation,       // inside SB: dropped up to IAC SE
    SubnegotiationIac,    // an IAC inside SB
};

// Where the player's data stands in a terminal's control sequence (ESC,
// then CSI's '[' or SS3's 'O', then its parameters and its final byte): such
// a sequence is a key that is no character (an arrow, Home, F1), which the
// player never typed as a choice, and reaches the game as if it had never
// been sent.
enum class EscapePhase : std::uint8_t {
    None,      // outside one
    Escape,    // after an ESC, held back until the byte after it shows what it begins
    Sequence,  // inside one, dropped up to its final byte
};

// The game's side of an option it offers.
enum class OptionState : std::uint8_t {
    Off,      // refused by the client, or never offered
    Offered,  // IAC WILL sent, no answer yet
    On,       // the client said DO
};

// The options the game offers, each on its own side only.
inline constexpr std::array<std::uint8_t, 2> kOfferedOptions{kEndOfRecordOption, kGmcpOption};

struct FilterState {
    FilterPhase phase = FilterPhase::Data;
    std::uint8_t verb = 0;
    // Telnet's commands may stand inside a control sequence: they leave it as it is.
    EscapePhase escape = EscapePhase::None;
    // Set by IP, BRK, ABORT or EOF, or by a Ctrl-D byte among the data.
    // From then on nothing more goes to the game; commands are still
    // answered, a timing mark among them.
    bool inputEnded = false;
    // ORDER kOfferedOptions.
    std::array<OptionState, kOfferedOptions.size()> offered{};
};

// Whether an option the game offers is on: the client has said DO to it.
bool isOn(const FilterState& state, std::uint8_t option);

// The offers a connection opens with, IAC WILL for each option in
// kOfferedOptions, written into `out`; each option is then Offered.
inline constexpr std::size_t kOffersSize = 3 * kOfferedOptions.size();
std::size_t offerOptions(FilterState& state, std::span<std::uint8_t, kOffersSize> out);

// Room for the filter's output: bytes for the game, and answers to the player.
struct FilterBuffers {
    std::span<std::uint8_t> data;
    std::span<std::uint8_t> replies;
};

// The longest answer to one command.
inline constexpr std::size_t kLongestReply = kAreYouThereAnswer.size();

struct FilterStep {
    std::size_t consumed = 0;
    std::size_t dataSize = 0;
    std::size_t replySize = 0;
};

// Filters input from its start until it is all consumed, the data buffer is
// full or the replies buffer has less than kLongestReply left, and says how
// much was consumed and written. Each consumed byte gives at most one data
// byte, but for an ESC held back from an earlier step, which goes with the
// byte after it when that begins no sequence: a data buffer one byte larger
// than the input never stops a step. Data comes before replies in the stream
// only as far as this step goes: the caller passes the step's data to the
// game before it sends the step's replies (a timing mark is answered after
// every byte before it went to the game), and ends the game's input, if
// `inputEnded` became set, only after both. Makes progress whenever data has
// room for kDataRoomNeeded bytes and replies for kLongestReply bytes.
inline constexpr std::size_t kDataRoomNeeded = 2;
FilterStep filterInput(FilterState& state, std::span<const std::uint8_t> input,
                       const FilterBuffers& out);

}  // namespace mud::served
