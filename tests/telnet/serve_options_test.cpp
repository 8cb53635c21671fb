// The served game's command line over a table of forms: the options it
// takes, with the defaults they leave, and everything it refuses.
#include "served/serve_options.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/case_name.h"

namespace mud::served {
namespace {

// One row of the table: the arguments go through parseServeOptions, and the verdict and the fields
// it fills are held against the rest of the row. The vector member is why the table is const and
// not constexpr like the tables of the neighbouring tests.
struct OptionsCase {
    const char* name;
    // Only what follows the program's name, so an empty list is a valid command line and not a
    // missing one.
    std::vector<const char*> arguments;
    bool accepted;
    // A row that leaves off trailing members, as most do with vitals and resumable, expects the
    // defaults of ServeOptions there. Refused rows write {} and it is never compared.
    ServeOptions options;  // when accepted
};

const ServeOptions kDefaults{};

// clang-format off
const std::vector<OptionsCase> kOptionsCases = {
    {"None", {}, true, {ConsoleMode::Telnet, {10 * kMinute, 0}}},
    {"IdleLimit", {"--idle-limit=600"}, true, {ConsoleMode::Telnet, {600 * kSecond, 0}}},
    {"ShortIdleLimit", {"--idle-limit=3"}, true, {ConsoleMode::Telnet, {3 * kSecond, 0}}},
    {"NoIdleLimit", {"--idle-limit=0"}, true, {ConsoleMode::Telnet, {0, 0}}},
    {"RunLimit", {"--run-limit=3600"}, true, {ConsoleMode::Telnet, {10 * kMinute, kHour}}},
    {"PlainWithBoth", {"--plain", "--idle-limit=600", "--run-limit=3600"}, true,
     {ConsoleMode::Plain, {10 * kMinute, kHour}}},
    {"TheLastOfTwoCounts", {"--idle-limit=5", "--idle-limit=7"}, true,
     {ConsoleMode::Telnet, {7 * kSecond, 0}}},
    {"LeadingZeros", {"--idle-limit=007"}, true, {ConsoleMode::Telnet, {7 * kSecond, 0}}},
    {"TheLongest", {"--run-limit=31622400"}, true,
     {ConsoleMode::Telnet, {10 * kMinute, kLongestLimit}}},
    {"LongerThanTheLongest", {"--run-limit=31622401"}, false, {}},
    {"HugeNumber", {"--idle-limit=99999999999999999999999"}, false, {}},
    {"Negative", {"--idle-limit=-5"}, false, {}},
    {"Signed", {"--idle-limit=+5"}, false, {}},
    {"Empty", {"--idle-limit="}, false, {}},
    {"WithUnit", {"--idle-limit=10m"}, false, {}},
    {"Blank", {"--idle-limit= 5"}, false, {}},
    {"NoValue", {"--idle-limit"}, false, {}},
    {"UnknownOption", {"--telnet"}, false, {}},
    // The filter's old command line named the game's path.
    {"AProgramsPath", {"/usr/games/mud-battle"}, false, {}},
    {"PlainWithAValue", {"--plain=yes"}, false, {}},
    {"PlainWithVitals", {"--plain", "--vitals"}, true,
     {ConsoleMode::Plain, {10 * kMinute, 0}, true}},
    {"VitalsBeforePlain", {"--vitals", "--plain", "--idle-limit=600"}, true,
     {ConsoleMode::Plain, {10 * kMinute, 0}, true}},
    // Telnet's client asks for them by GMCP.
    {"VitalsWithoutPlain", {"--vitals"}, false, {}},
    {"VitalsWithAValue", {"--plain", "--vitals=yes"}, false, {}},
    {"Resumable", {"--plain", "--vitals", "--resumable"}, true,
     {ConsoleMode::Plain, {10 * kMinute, 0}, true, true}},
    // Only the plain console carries the record.
    {"ResumableWithoutPlain", {"--resumable"}, false, {}},
};
// clang-format on

class ServeOptionsForm : public ::testing::TestWithParam<OptionsCase> {};

// For example, --idle-limit=5 followed by --idle-limit=7 must be accepted and leave idle at 7 *
// kSecond, with run still 0.
TEST_P(ServeOptionsForm, IsReadOrRefused) {
    const OptionsCase& c = GetParam();
    ServeOptions options;
    // ASSERT ends the case on a wrong verdict, so the fields of a wrongly refused line are not
    // compared as well.
    ASSERT_EQ(parseServeOptions(c.arguments, options), c.accepted);
    // What a refused line leaves in options is not pinned down: 31622401 seconds, one past the
    // longest limit, has only its refusal checked.
    if (c.accepted) {
        // Field by field, so that a failure shows which one differs. A field added to ServeOptions
        // goes unchecked until it has a line here.
        EXPECT_EQ(options.mode, c.options.mode);
        EXPECT_EQ(options.limits.idle, c.options.limits.idle);
        EXPECT_EQ(options.limits.run, c.options.limits.run);
        EXPECT_EQ(options.vitals, c.options.vitals);
        EXPECT_EQ(options.resumable, c.options.resumable);
    }
}

// GoogleTest needs the names of a suite's cases to be unique and free of spaces and punctuation,
// which matters when adding a row.
INSTANTIATE_TEST_SUITE_P(Table, ServeOptionsForm, ::testing::ValuesIn(kOptionsCases),
                         mud::testing::CaseName{});

// Looks at a ServeOptions no parser has touched, so the defaults are shown to come from the type
// itself. A run limit of 0 means none.
TEST(ServeOptionsForm, DefaultToTelnetWithTenMinutesIdle) {
    EXPECT_EQ(kDefaults.mode, ConsoleMode::Telnet);
    EXPECT_EQ(kDefaults.limits.idle, kDefaultIdleLimit);
    EXPECT_EQ(kDefaults.limits.run, 0);
    EXPECT_FALSE(kDefaults.vitals);
    EXPECT_FALSE(kDefaults.resumable);
}

}  // namespace
}  // namespace mud::served
