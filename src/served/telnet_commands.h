// The telnet commands the filter knows (the byte after IAC), what it does with
// each, and the option and texts it answers with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mud::served {

inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kSe = 240;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kEndOfRecord = 239;  // EOR, the mark after a prompt
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kTimingMark = 6;  // promised whenever asked, turning nothing on
// The two options the game offers, each of its own side: end-of-record
// marks after each prompt, and GMCP's messages beside the text.
inline constexpr std::uint8_t kEndOfRecordOption = 25;
inline constexpr std::uint8_t kGmcpOption = 201;
inline constexpr std::uint8_t kCarriageReturn = '\r';
inline constexpr std::uint8_t kNul = 0;
// Ctrl-D: telnet sends it as a data byte when the player presses it on an
// empty line, where a terminal would read the end of input.
inline constexpr std::uint8_t kEndOfTransmission = 4;
// DM, the mark that ends telnet's Synch. A front that reads the connection
// without urgent data in the stream (HAProxy does) throws away the IAC sent
// as urgent data, and passes the DM on alone: a byte that no number holds.
inline constexpr std::uint8_t kDataMark = 242;
// The terminal's control sequences that a key such as an arrow sends: ESC,
// then '[' (CSI) or 'O' (SS3), parameter and intermediate bytes, and a final
// byte. A line-mode client passes them on among the typed bytes.
inline constexpr std::uint8_t kEscape = 0x1b;
inline constexpr std::uint8_t kControlSequenceIntroducer = '[';
inline constexpr std::uint8_t kSingleShiftThree = 'O';
inline constexpr std::uint8_t kFirstSequenceByte = 0x20;  // intermediates, then parameters
inline constexpr std::uint8_t kFirstFinalByte = 0x40;
inline constexpr std::uint8_t kLastFinalByte = 0x7e;

// What the filter does when a command comes in.
enum class CommandRule : std::uint8_t {
    Drop,          // nothing reaches the game, nothing is answered
    EndInput,      // the game's input ends, as at the end of a file
    AreYouThere,   // a short visible answer to the player
    Negotiate,     // an option byte follows; answered with `refusal`, if any
    Subnegotiate,  // everything up to IAC SE is dropped
    DataByte,      // IAC IAC: one data byte 255
};

struct TelnetCommand {
    std::uint8_t code;
    std::string_view name;
    CommandRule rule;
    std::uint8_t refusal;  // for a negotiation verb: the verb of its answer, 0 for none
};

// ORDER code: row n is the command kFirstCommand + n. A byte below
// kFirstCommand after IAC names no command: that IAC is what is left of a
// Synch whose DM a front dropped as urgent data, and the byte is the
// player's, so the IAC alone is dropped.
inline constexpr std::uint8_t kFirstCommand = 236;
inline constexpr std::array<TelnetCommand, 20> kTelnetCommands{{
    // code  name    rule                        refusal
    {236, "EOF", CommandRule::EndInput, 0},
    {237, "SUSP", CommandRule::Drop, 0},  // the game cannot be suspended from afar
    {238, "ABORT", CommandRule::EndInput, 0},
    {239, "EOR", CommandRule::Drop, 0},
    {240, "SE", CommandRule::Drop, 0},  // an end with no subnegotiation to end
    {241, "NOP", CommandRule::Drop, 0},
    {242, "DM", CommandRule::Drop, 0},  // also alone among the data: kDataMark
    {243, "BRK", CommandRule::EndInput, 0},
    {244, "IP", CommandRule::EndInput, 0},
    {245, "AO", CommandRule::Drop, 0},  // the game's lines do not pass the filter
    {246, "AYT", CommandRule::AreYouThere, 0},
    {247, "EC", CommandRule::Drop, 0},
    {248, "EL", CommandRule::Drop, 0},
    {249, "GA", CommandRule::Drop, 0},
    {250, "SB", CommandRule::Subnegotiate, 0},
    {251, "WILL", CommandRule::Negotiate, kDont},
    {252, "WONT", CommandRule::Negotiate, 0},
    {253, "DO", CommandRule::Negotiate, kWont},
    {254, "DONT", CommandRule::Negotiate, 0},
    {255, "IAC", CommandRule::DataByte, 0},
}};

constexpr bool rowsFollowTheirCodes() {
    for (std::size_t row = 0; row < kTelnetCommands.size(); ++row) {
        if (kTelnetCommands[row].code != kFirstCommand + row) {
            return false;
        }
    }
    return kTelnetCommands.back().code == kIac;
}
static_assert(rowsFollowTheirCodes());

// The answer to AYT, on a line of its own wherever the player's cursor stands.
inline constexpr std::string_view kAreYouThereAnswer = "\r\n[Yes]\r\n";

}  // namespace mud::served
