// Line output and the number reader, including what it does after bad and ended input.
#include "console/console.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/case_name.h"
#include "support/console_capture.h"

namespace mud {
namespace {

using testing::ConsoleCapture;

TEST(SayLine, KeepsLeadingAndTrailingBlanks) {
    const ConsoleCapture console;
    sayLine("Make your choice: ");
    sayLine("     He looks hungry.");
    sayBlank();
    EXPECT_EQ(console.output(), "Make your choice: \n     He looks hungry.\n\n");
}

// Without a suffix the newline follows the number directly. The last two values are the ends of
// the 16-bit range, so the sign and all five digits have to come out.
TEST(SayValueLine, WritesTheNumberBetweenLabelAndSuffixWithNothingAdded) {
    const ConsoleCapture console;
    sayValueLine("current HP: ", -5);
    sayValueLine("current HP: ", 0);
    sayValueLine("You suffer ", 3, " points of damage");
    sayValueLine("x", -32768);
    sayValueLine("x", 32767, "y");
    EXPECT_EQ(console.output(),
              "current HP: -5\ncurrent HP: 0\nYou suffer 3 points of damage\nx-32768\nx32767y\n");
}

TEST(SayLine, ALineLongerThanTheConsoleBufferStillArrivesWhole) {
    const ConsoleCapture console;
    const std::string longLine(1000, 'a');
    sayLine(longLine);
    sayValueLine(longLine, 7, longLine);
    EXPECT_EQ(console.output(), longLine + "\n" + longLine + "7" + longLine + "\n");
}

// One call of readNumber: what it stores, whether it fails and where it stops. A number out of
// range is consumed whole and clamped, while a word is left unread: "32768\n" leaves "\n", but
// "abc\n" leaves all of itself.
struct ReadCase {
    const char* name;
    std::string_view input;
    std::int16_t stored;
    bool failed;  // standard input failed afterwards
    std::string_view unread;
};

// One read from good input, starting with 99 in the field.
constexpr auto kReadCases = std::to_array<ReadCase>({
    {"PlainNumber", "42", 42, false, ""},
    {"BlanksAndEmptyLinesFirst", " \t\r\n\n  42 rest", 42, false, " rest"},
    {"PlusSign", "+7\n", 7, false, "\n"},
    {"MinusSign", "-3\n", -3, false, "\n"},
    {"LeadingZeros", "007", 7, false, ""},
    {"HighestInRange", "32767\n", 32767, false, "\n"},
    {"LowestInRange", "-32768\n", -32768, false, "\n"},
    {"JustAboveRange", "32768\n", 32767, true, "\n"},
    {"JustBelowRange", "-32769\n", -32768, true, "\n"},
    {"FarAboveRange", "99999999999999999999999 5", 32767, true, " 5"},
    {"Word", "abc\n", 0, true, "abc\n"},
    {"Punctuation", ".5", 0, true, ".5"},
    {"SignWithoutDigit", "- 5", 0, true, " 5"},
    {"DigitsThenLetter", "5x", 5, false, "x"},
    {"TwoNumbersOnALine", "2 3\n", 2, false, " 3\n"},
    {"EmptyInput", "", 99, true, ""},
    {"OnlyWhiteSpace", " \n\t ", 99, true, ""},
    {"NumberAtEndOfInput", "17", 17, false, ""},
});

class ReadNumberFromGoodInput : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadNumberFromGoodInput, StoresAndLeavesInputAsTheTableSays) {
    const ReadCase& c = GetParam();
    ConsoleCapture console(c.input);
    // Only the two rows with nothing but white space or no input expect 99 back, so there it
    // proves that readNumber left the field alone instead of storing 0.
    std::int16_t field = 99;
    readNumber(field);
    EXPECT_EQ(field, c.stored);
    EXPECT_EQ(testing::inputFailed(), c.failed);
    EXPECT_EQ(console.unread(), c.unread);
    EXPECT_EQ(console.output(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, ReadNumberFromGoodInput, ::testing::ValuesIn(kReadCases),
                         mud::testing::CaseName{});

// Reads `count` numbers in a row, each into a field that holds 99 beforehand.
std::vector<std::int16_t> readSeveral(std::string_view input, int count) {
    // One capture spans all the reads, since a failure in one read decides what the next one does
    // with the rest of the line.
    const ConsoleCapture console(input);
    std::vector<std::int16_t> stored;
    for (int i = 0; i < count; ++i) {
        std::int16_t field = 99;
        readNumber(field);
        stored.push_back(field);
    }
    return stored;
}

using Reads = std::vector<std::int16_t>;

TEST(ReadNumberAfterFailure, DiscardsTheRestOfTheLineThenReadsOn) {
    EXPECT_EQ(readSeveral("abc 7 8\n3\n", 2), (Reads{0, 3}));
    // The first read takes 5 and succeeds, leaving "x 6". The second fails on the x and stores 0,
    // and only the third drops that line and reads 4.
    EXPECT_EQ(readSeveral("5x 6\n4", 3), (Reads{5, 0, 4}));
    EXPECT_EQ(readSeveral("40000 1\n2", 2), (Reads{32767, 2}));
    EXPECT_EQ(readSeveral("?\n\n  9", 2), (Reads{0, 9}));
}

TEST(ReadNumberAfterFailure, ALineWithoutEndDiscardsToEndOfInput) {
    // The discard meets end of input: that read leaves its field, later ones store 0.
    EXPECT_EQ(readSeveral("abc 7", 3), (Reads{0, 99, 0}));
    EXPECT_EQ(readSeveral("40000", 3), (Reads{32767, 99, 0}));
    // The failed first read has consumed the sign, so the discard starts at the end of input
    // already.
    EXPECT_EQ(readSeveral("-", 3), (Reads{0, 99, 0}));
}

TEST(ReadNumberAfterEndOfInput, LeavesTheFieldOnceThenStoresZero) {
    EXPECT_EQ(readSeveral("", 4), (Reads{99, 0, 0, 0}));
    // Reading 2 right up to the end of input still succeeds; the read after it is the first to
    // find nothing.
    EXPECT_EQ(readSeveral("1 2", 5), (Reads{1, 2, 99, 0, 0}));
    EXPECT_EQ(readSeveral("1 2 \n", 5), (Reads{1, 2, 99, 0, 0}));
}

TEST(ReadNumber, TakesANumberOfAnyLengthAndClampsIt) {
    const std::string digits(1'000'000, '9');
    // Clamping counts as a failure, so the second read discards " 3" and meets the end of input,
    // which leaves 99. In the next check a line end follows, and the read goes on to 4.
    EXPECT_EQ(readSeveral(digits + " 3", 2), (Reads{32767, 99}));
    EXPECT_EQ(readSeveral(digits + " 3\n4", 2), (Reads{32767, 4}));
    EXPECT_EQ(readSeveral("-" + digits + "\n4", 2), (Reads{-32768, 4}));
    // Length alone is no failure: a million zeros before 12 still give 12, and the 3 on the same
    // line is not discarded.
    EXPECT_EQ(readSeveral(std::string(1'000'000, '0') + "12 3", 2), (Reads{12, 3}));
}

}  // namespace
}  // namespace mud
