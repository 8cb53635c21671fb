// Feeds arbitrary bytes to the telnet input filter and checks what any stream
// must give: the same data, answers and end of input however the stream is
// cut into reads and however small the buffers are; every answer one the
// filter can give; no data after the end of input; and plain bytes through
// unchanged up to a Ctrl-D, but for a DM alone (a stream without commands
// and without ESC, so without the terminal's control sequences that the
// filter drops). Both passes start where a connection does, with end of
// record and GMCP offered; an offered option is on only for a client that
// said DO to it.
//
// Byte 0 picks the sizes of the reads and buffers of the second pass; the
// rest is what the player sends.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "served/input_filter.h"
#include "served/telnet_commands.h"

namespace {

using mud::served::FilterState;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "telnet filter check failed: %s\n", what);
    std::abort();
}

struct Filtered {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> replies;
    FilterState state;
    bool sawEnd = false;
};

// How a pass cuts the input into reads, and the buffers it gives the filter.
struct Shape {
    std::size_t readSize;
    std::size_t dataRoom;
    std::size_t replyRoom;
};

Filtered filterAll(std::span<const std::uint8_t> input, const Shape& shape) {
    Filtered out;
    std::array<std::uint8_t, mud::served::kOffersSize> offers{};
    mud::served::offerOptions(out.state, offers);
    std::vector<std::uint8_t> data(shape.dataRoom);
    std::vector<std::uint8_t> replies(shape.replyRoom);
    while (!input.empty()) {
        auto read = input.first(std::min(shape.readSize, input.size()));
        input = input.subspan(read.size());
        while (!read.empty()) {
            const auto step = mud::served::filterInput(out.state, read, {data, replies});
            if (step.consumed == 0) {
                fail("no progress");
            }
            // One byte more than consumed for an ESC held from a step before.
            if (step.dataSize > step.consumed + 1 || step.dataSize > data.size() ||
                step.replySize > replies.size()) {
                fail("wrote more than it may");
            }
            if (out.sawEnd && step.dataSize > 0) {
                fail("data after the end of input");
            }
            read = read.subspan(step.consumed);
            out.data.insert(out.data.end(), data.begin(),
                            data.begin() + static_cast<long>(step.dataSize));
            out.replies.insert(out.replies.end(), replies.begin(),
                               replies.begin() + static_cast<long>(step.replySize));
            out.sawEnd = out.state.inputEnded;
        }
    }
    return out;
}

// The answers are refusals (IAC WONT x, IAC DONT x), the timing mark's
// promise (IAC WILL TIMING-MARK), the agreement to an offered option after
// a refusal of it (IAC WILL x) and the answer to AYT, nothing else.
void checkReplies(std::span<const std::uint8_t> replies) {
    using namespace mud::served;
    const std::string_view ayt = kAreYouThereAnswer;
    while (!replies.empty()) {
        if (replies.size() >= ayt.size() &&
            std::equal(ayt.begin(), ayt.end(), replies.begin(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
            replies = replies.subspan(ayt.size());
            continue;
        }
        if (replies.size() < 3 || replies[0] != kIac) {
            fail("an answer that is no command");
        }
        const bool refusal = replies[1] == kWont || replies[1] == kDont;
        const bool timingMark = replies[1] == kWill && replies[2] == kTimingMark;
        const bool offered =
            replies[1] == kWill && (replies[2] == kGmcpOption || replies[2] == kEndOfRecordOption);
        if (!refusal && !timingMark && !offered) {
            fail("an answer that turns an option on");
        }
        replies = replies.subspan(3);
    }
}

bool sameOutput(const Filtered& a, const Filtered& b) {
    return a.data == b.data && a.replies == b.replies && a.state.inputEnded == b.state.inputEnded &&
           a.state.phase == b.state.phase && a.state.offered == b.state.offered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t shape = bytes[0];
    const std::span<const std::uint8_t> input(bytes + 1, size - 1);

    const Filtered whole = filterAll(input, {input.size() + 1, input.size() + 1, 4096});
    const Shape cut{1 + (shape & 0x0fU), mud::served::kDataRoomNeeded + ((shape >> 4U) & 0x03U),
                    mud::served::kLongestReply + (shape >> 6U)};
    const Filtered pieces = filterAll(input, cut);
    if (!sameOutput(whole, pieces)) {
        fail("reads cut otherwise or smaller buffers gave another result");
    }
    checkReplies(whole.replies);
    for (const std::uint8_t option : mud::served::kOfferedOptions) {
        const std::array<std::uint8_t, 3> agreement{mud::served::kIac, mud::served::kDo, option};
        const bool said = std::search(input.begin(), input.end(), agreement.begin(),
                                      agreement.end()) != input.end();
        if (mud::served::isOn(whole.state, option) && !said) {
            fail("an option on that the client never asked for");
        }
    }

    const auto commands =
        static_cast<std::size_t>(std::count(input.begin(), input.end(), mud::served::kIac));
    if (whole.replies.size() > commands * mud::served::kLongestReply) {
        fail("more answers than commands");
    }
    const bool escapes = std::find(input.begin(), input.end(), mud::served::kEscape) != input.end();
    if (commands == 0 && !escapes) {
        // With no command and no control sequence, only the NUL of each
        // CR NUL and every DM are taken out, and a Ctrl-D ends the input there.
        std::vector<std::uint8_t> expected;
        bool ended = false;
        for (std::size_t i = 0; i < input.size() && !ended; ++i) {
            const bool pairedNul = input[i] == 0 && i > 0 && input[i - 1] == '\r';
            const bool mark = input[i] == mud::served::kDataMark;
            ended = input[i] == mud::served::kEndOfTransmission;
            if (!pairedNul && !mark && !ended) {
                expected.push_back(input[i]);
            }
        }
        if (whole.data != expected || !whole.replies.empty() || whole.state.inputEnded != ended) {
            fail("a stream without commands did not pass as it is");
        }
    }
    return 0;
}
