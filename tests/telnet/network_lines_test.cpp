// The game's text as it leaves on a telnet connection: line ends as CR LF,
// byte 255 doubled, every other byte as it was.
#include "served/network_lines.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "support/case_name.h"

namespace mud::served {
namespace {

using namespace std::string_view_literals;

struct LineCase {
    const char* name;
    // A view made with the sv suffix carries its own length, so the row ending in a zero byte
    // keeps that byte; a plain C string would stop before it.
    std::string_view text;
    std::string_view wire;
};

// The literals around byte 255 are split because a hex escape takes every hex digit after it, and
// the b would be read as part of the number.
constexpr auto kLineCases = std::to_array<LineCase>({
    {"Line", "0 - exit program\n"sv, "0 - exit program\r\n"sv},
    {"BlankLine", "\n"sv, "\r\n"sv},
    {"PieceWithoutLineEnd", "Welcome to Quen"sv, "Welcome to Quen"sv},
    {"SeveralLineEnds", "\n\na\n"sv, "\r\n\r\na\r\n"sv},
    {"ByteTwoFiftyFive",
     "a\xff"
     "b\n"sv,
     "a\xff\xff"
     "b\r\n"sv},
    {"OtherBytesUnchanged", "\t\r\x01\x7f\x80\xfe\0"sv, "\t\r\x01\x7f\x80\xfe\0"sv},
    {"Nothing", ""sv, ""sv},
});

class NetworkText : public ::testing::TestWithParam<LineCase> {};

TEST_P(NetworkText, LeavesAsTelnetHasIt) {
    const LineCase& c = GetParam();
    // Room for the worst case, where every byte grows; the empty row gets an empty buffer.
    std::vector<std::uint8_t> wire(c.text.size() * kWireBytesPerByte);
    const std::size_t size = toNetworkText(c.text, wire);
    // Only the returned size counts, not the buffer's: "a\xffb\n" is 4 bytes in and 6 out, and the
    // rest of the buffer stays unused.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wire.data()), size), c.wire);
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkText, ::testing::ValuesIn(kLineCases),
                         mud::testing::CaseName{});

// The largest piece the connection hands over is a line of the console's.
TEST(NetworkText, AtItsLargestFillsTwiceItsSize) {
    const std::string text(kLineCapacity, '\n');
    std::vector<std::uint8_t> wire(text.size() * kWireBytesPerByte);
    EXPECT_EQ(toNetworkText(text, wire), wire.size());
}

}  // namespace
}  // namespace mud::served
