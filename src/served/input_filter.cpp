// The input filter's state machine: one byte at a time, each phase in a
// procedure of its own, the commands' rules from their table.
#include "served/input_filter.h"

#include <algorithm>
#include <array>

namespace mud::served {
namespace {

// What DO or DONT does to an option the game offers, and its answer: a
// client's agreement or refusal of the offer is answered by nothing, a
// change of mind afterwards by the matching WILL or WONT (an option that
// stays as it is is never answered, so no two sides can loop).
struct OptionRule {
    std::uint8_t verb;
    OptionState from;
    OptionState to;
    std::uint8_t answer;  // 0 for none
};

constexpr std::array<OptionRule, 6> kOptionRules{{
    // verb  from                  to                  answer
    {kDo, OptionState::Off, OptionState::On, kWill},
    {kDo, OptionState::Offered, OptionState::On, 0},
    {kDo, OptionState::On, OptionState::On, 0},
    {kDont, OptionState::Off, OptionState::Off, 0},
    {kDont, OptionState::Offered, OptionState::Off, 0},
    {kDont, OptionState::On, OptionState::Off, kWont},
}};

// ORDER: DO's rows, then DONT's, each in the order of OptionState (the
// filter's tests have a case for every row).
constexpr std::size_t kStates = 3;
constexpr std::size_t ruleRow(std::uint8_t verb, OptionState from) {
    return (verb == kDont ? kStates : 0) + static_cast<std::size_t>(from);
}

static_assert(kOptionRules.size() == 2 * kStates);

// The row of an offered option in FilterState::offered, or its count for
// an option the game does not offer.
std::size_t offeredRow(std::uint8_t option) {
    return static_cast<std::size_t>(
        std::find(kOfferedOptions.begin(), kOfferedOptions.end(), option) -
        kOfferedOptions.begin());
}

// The output written so far by one step.
struct Writer {
    const FilterBuffers& out;
    std::size_t dataSize = 0;
    std::size_t replySize = 0;

    // Room for what the next byte may give: two data bytes after a held ESC.
    [[nodiscard]] bool hasRoom(const FilterState& state) const {
        const std::size_t needed = state.escape == EscapePhase::Escape ? 2 : 1;
        return out.data.size() - dataSize >= needed &&
               out.replies.size() - replySize >= kLongestReply;
    }
    void data(std::uint8_t byte) { out.data[dataSize++] = byte; }
    void reply(std::span<const std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), out.replies.begin() + static_cast<long>(replySize));
        replySize += bytes.size();
    }
};

void passToGame(const FilterState& state, Writer& writer, std::uint8_t byte) {
    if (!state.inputEnded) {
        writer.data(byte);
    }
}

bool isSequenceByte(std::uint8_t byte) {
    return byte >= kFirstSequenceByte && byte < kFirstFinalByte;
}

bool isFinalByte(std::uint8_t byte) {
    return byte >= kFirstFinalByte && byte <= kLastFinalByte;
}

// A byte of the player's data, through the control sequences' phases. An
// ESC that begins none (the Escape key's, or Alt's before a key) passes with
// the byte after it. A sequence broken by a byte that belongs to none (a
// line end among them) is dropped as far as it came, and that byte passes,
// so that no line end is ever lost to one.
void onTypedByte(FilterState& state, Writer& writer, std::uint8_t byte) {
    switch (state.escape) {
        case EscapePhase::None:
            break;
        case EscapePhase::Escape:
            if (byte == kControlSequenceIntroducer || byte == kSingleShiftThree) {
                state.escape = EscapePhase::Sequence;
                return;
            }
            passToGame(state, writer, kEscape);
            state.escape = EscapePhase::None;
            break;
        case EscapePhase::Sequence:
            if (isSequenceByte(byte)) {
                return;
            }
            state.escape = EscapePhase::None;
            if (isFinalByte(byte)) {
                return;
            }
            break;
    }
    if (byte == kEscape) {
        state.escape = EscapePhase::Escape;
        return;
    }
    passToGame(state, writer, byte);
}

void onData(FilterState& state, Writer& writer, std::uint8_t byte) {
    if (byte == kIac) {
        state.phase = FilterPhase::Command;
        return;
    }
    // Telnet sends Ctrl-D only when its own line is empty, for the end of
    // input: on a line of its own, or after Ctrl-D has already handed over
    // what was typed before it. Either way the bytes before it are read first.
    if (byte == kEndOfTransmission) {
        state.inputEnded = true;
        state.phase = FilterPhase::Data;
        return;
    }
    // A DM without its IAC is what is left of a Synch that came through a
    // front; dropped as the command it stands for, it leaves the player's
    // next line whole.
    if (byte == kDataMark) {
        state.phase = FilterPhase::Data;
        return;
    }
    // Telnet sends a bare CR as CR NUL: the NUL is the pair's, not the player's.
    if (byte == kNul && state.phase == FilterPhase::AfterCarriageReturn) {
        state.phase = FilterPhase::Data;
        return;
    }
    onTypedByte(state, writer, byte);
    state.phase = byte == kCarriageReturn ? FilterPhase::AfterCarriageReturn : FilterPhase::Data;
}

void answerAreYouThere(Writer& writer) {
    const auto* const text = reinterpret_cast<const std::uint8_t*>(kAreYouThereAnswer.data());
    writer.reply({text, kAreYouThereAnswer.size()});
}

void onCommand(FilterState& state, Writer& writer, std::uint8_t byte) {
    state.phase = FilterPhase::Data;
    if (byte < kFirstCommand) {
        // The IAC of a Synch whose DM a front dropped: the byte after it is
        // the player's next keystroke, which must not be lost.
        onData(state, writer, byte);
        return;
    }
    const TelnetCommand& command = kTelnetCommands[static_cast<std::size_t>(byte - kFirstCommand)];
    switch (command.rule) {
        case CommandRule::Drop:
            break;
        case CommandRule::EndInput:
            state.inputEnded = true;
            break;
        case CommandRule::AreYouThere:
            answerAreYouThere(writer);
            break;
        case CommandRule::Negotiate:
            state.phase = FilterPhase::Option;
            state.verb = byte;
            break;
        case CommandRule::Subnegotiate:
            state.phase = FilterPhase::Subnegotiation;
            break;
        case CommandRule::DataByte:
            onTypedByte(state, writer, byte);
            break;
    }
}

// Both ends of an offered option, by its rules.
void onOfferedOption(FilterState& state, Writer& writer, std::size_t row) {
    OptionState& side = state.offered[row];
    const OptionRule& rule = kOptionRules[ruleRow(state.verb, side)];
    side = rule.to;
    if (rule.answer != 0) {
        writer.reply(std::array<std::uint8_t, 3>{kIac, rule.answer, kOfferedOptions[row]});
    }
}

// Every option but the offered ones is refused, and stays off, so no answer
// can call for another; the timing mark is promised, which turns nothing on.
// The client's own side of an offered option is refused like any other.
void onOption(FilterState& state, Writer& writer, std::uint8_t option) {
    state.phase = FilterPhase::Data;
    const TelnetCommand& verb =
        kTelnetCommands[static_cast<std::size_t>(state.verb - kFirstCommand)];
    const std::size_t row = offeredRow(option);
    const bool ourSide = state.verb == kDo || state.verb == kDont;
    if (ourSide && row < kOfferedOptions.size()) {
        onOfferedOption(state, writer, row);
    } else if (state.verb == kDo && option == kTimingMark) {
        writer.reply(std::array<std::uint8_t, 3>{kIac, kWill, kTimingMark});
    } else if (verb.refusal != 0) {
        writer.reply(std::array<std::uint8_t, 3>{kIac, verb.refusal, option});
    }
}

// IAC IAC inside a subnegotiation is one of its data bytes and IAC SE its
// end. Any other command ends it too, as if its SE had been lost, so that a
// client's broken subnegotiation cannot swallow the player's Ctrl-C.
void onSubnegotiationIac(FilterState& state, Writer& writer, std::uint8_t byte) {
    if (byte == kIac) {
        state.phase = FilterPhase::Subnegotiation;
    } else if (byte == kSe) {
        state.phase = FilterPhase::Data;
    } else {
        onCommand(state, writer, byte);
    }
}

void onByte(FilterState& state, Writer& writer, std::uint8_t byte) {
    switch (state.phase) {
        case FilterPhase::Data:
        case FilterPhase::AfterCarriageReturn:
            onData(state, writer, byte);
            break;
        case FilterPhase::Command:
            onCommand(state, writer, byte);
            break;
        case FilterPhase::Option:
            onOption(state, writer, byte);
            break;
        case FilterPhase::Subnegotiation:
            if (byte == kIac) {
                state.phase = FilterPhase::SubnegotiationIac;
            }
            break;
        case FilterPhase::SubnegotiationIac:
            onSubnegotiationIac(state, writer, byte);
            break;
    }
}

}  // namespace

bool isOn(const FilterState& state, std::uint8_t option) {
    const std::size_t row = offeredRow(option);
    return row < kOfferedOptions.size() && state.offered[row] == OptionState::On;
}

std::size_t offerOptions(FilterState& state, std::span<std::uint8_t, kOffersSize> out) {
    std::size_t size = 0;
    for (std::size_t row = 0; row < kOfferedOptions.size(); ++row) {
        out[size++] = kIac;
        out[size++] = kWill;
        out[size++] = kOfferedOptions[row];
        if (state.offered[row] == OptionState::Off) {
            state.offered[row] = OptionState::Offered;
        }
    }
    return size;
}

FilterStep filterInput(FilterState& state, std::span<const std::uint8_t> input,
                       const FilterBuffers& out) {
    Writer writer{out};
    std::size_t consumed = 0;
    while (consumed < input.size() && writer.hasRoom(state)) {
        onByte(state, writer, input[consumed]);
        ++consumed;
    }
    return {consumed, writer.dataSize, writer.replySize};
}

}  // namespace mud::served
