// The limits of a served game as pure functions of time: when the warning and
// the ends fall due for a table of limits and moments, and the lines that
// tell the player.
#include "served/session_limits.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "support/case_name.h"

namespace mud::served {
namespace {

struct StepCase {
    const char* name;
    SessionLimits limits;
    SessionClock clock;
    Milliseconds now;
    LimitEvent due;
    Milliseconds next;  // with nothing due
};

constexpr Milliseconds kStart = 5'000;  // the clock's start is its own, not 0

// clang-format off
constexpr auto kStepCases = std::to_array<StepCase>({
    // The default: ten minutes of silence, warned at nine.
    {"JustStarted", {}, {kStart, kStart, false}, kStart, LimitEvent::None, kStart + 9 * kMinute},
    {"JustBeforeTheWarning", {}, {kStart, kStart, false}, kStart + 9 * kMinute - 1,
     LimitEvent::None, kStart + 9 * kMinute},
    {"AtTheWarning", {}, {kStart, kStart, false}, kStart + 9 * kMinute, LimitEvent::IdleWarning,
     kNoDeadline},
    {"WarnedWaitsForTheEnd", {}, {kStart, kStart, true}, kStart + 9 * kMinute, LimitEvent::None,
     kStart + 10 * kMinute},
    {"AtTheEnd", {}, {kStart, kStart, true}, kStart + 10 * kMinute, LimitEvent::IdleEnd,
     kNoDeadline},
    // A game that slept through both (a stopped process) ends without a warning first.
    {"PastTheEndUnwarned", {}, {kStart, kStart, false}, kStart + 11 * kMinute,
     LimitEvent::IdleEnd, kNoDeadline},
    // A byte heard starts the silence afresh.
    {"HeardLater", {}, {kStart, kStart + 7 * kMinute, false}, kStart + 10 * kMinute,
     LimitEvent::None, kStart + 16 * kMinute},
    // Under two minutes the warning comes halfway, in whole seconds.
    {"ShortLimitHalfway", {90 * kSecond, 0}, {0, 0, false}, 45 * kSecond,
     LimitEvent::IdleWarning, kNoDeadline},
    {"OddShortLimit", {5 * kSecond, 0}, {0, 0, false}, 2 * kSecond, LimitEvent::None,
     3 * kSecond},
    {"OneSecondHasNoWarning", {kSecond, 0}, {0, 0, false}, 0, LimitEvent::None, kSecond},
    {"TwoMinutesWarnsAtOne", {2 * kMinute, 0}, {0, 0, false}, 0, LimitEvent::None, kMinute},
    // No idle limit, no run limit: nothing ever falls due.
    {"NoLimits", {0, 0}, {0, 0, false}, 1'000 * kHour, LimitEvent::None, kNoDeadline},
    // The run limit counts from the start whatever the player does.
    {"RunLimitAhead", {0, kHour}, {kStart, kStart + 50 * kMinute, false}, kStart + 59 * kMinute,
     LimitEvent::None, kStart + kHour},
    {"RunLimitReached", {0, kHour}, {kStart, kStart + 59 * kMinute, false}, kStart + kHour,
     LimitEvent::RunEnd, kNoDeadline},
    {"RunLimitBeforeTheWarning", {10 * kMinute, kHour}, {0, 55 * kMinute, false}, 59 * kMinute,
     LimitEvent::None, kHour},
    {"WarningBeforeTheRunLimit", {10 * kMinute, kHour}, {0, 50 * kMinute, false}, 58 * kMinute,
     LimitEvent::None, 59 * kMinute},
    {"BothEndsDueTheRunFirst", {10 * kMinute, kHour}, {0, 50 * kMinute, true}, kHour,
     LimitEvent::RunEnd, kNoDeadline},
});
// clang-format on

class LimitSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(LimitSteps, FallDueWhenTheirTimeComes) {
    const StepCase& c = GetParam();
    const LimitStep step = nextLimitStep(c.limits, c.clock, c.now);
    EXPECT_EQ(step.due, c.due);
    EXPECT_EQ(step.next, c.next);
}

INSTANTIATE_TEST_SUITE_P(Table, LimitSteps, ::testing::ValuesIn(kStepCases),
                         mud::testing::CaseName{});

TEST(LimitSteps, EndOfSessionIsTheFirstEnd) {
    EXPECT_EQ(endOfSession({}, {0, 3 * kMinute, true}), 13 * kMinute);
    EXPECT_EQ(endOfSession({10 * kMinute, kHour}, {0, 55 * kMinute, false}), kHour);
    EXPECT_EQ(endOfSession({0, 0}, {0, 0, false}), kNoDeadline);
    EXPECT_EQ(endOfSession({0, kHour}, {kStart, kStart, false}), kStart + kHour);
}

struct LineCase {
    const char* name;
    LimitEvent event;
    SessionLimits limits;
    std::string_view line;
};

// clang-format off
constexpr auto kLineCases = std::to_array<LineCase>({
    {"WarningAtOneMinute", LimitEvent::IdleWarning, {},
     "Are you still there? The game ends in one minute unless you type something."},
    {"WarningOfAShortLimit", LimitEvent::IdleWarning, {7 * kSecond, 0},
     "Are you still there? The game ends in 3 seconds unless you type something."},
    {"WarningOfOneSecond", LimitEvent::IdleWarning, {3 * kSecond, 0},
     "Are you still there? The game ends in one second unless you type something."},
    {"IdleEndInMinutes", LimitEvent::IdleEnd, {},
     "You typed nothing for 10 minutes, so the game ends here."},
    {"IdleEndInSeconds", LimitEvent::IdleEnd, {90 * kSecond, 0},
     "You typed nothing for 90 seconds, so the game ends here."},
    {"IdleEndOfOneMinute", LimitEvent::IdleEnd, {kMinute, 0},
     "You typed nothing for one minute, so the game ends here."},
    {"RunEndInAnHour", LimitEvent::RunEnd, {0, kHour},
     "This game has lasted one hour, as long as a game may, so it ends here."},
    {"RunEndInHours", LimitEvent::RunEnd, {0, 2 * kHour},
     "This game has lasted 2 hours, as long as a game may, so it ends here."},
    {"RunEndInMinutes", LimitEvent::RunEnd, {0, 90 * kMinute},
     "This game has lasted 90 minutes, as long as a game may, so it ends here."},
    {"NothingDueNoLine", LimitEvent::None, {}, ""},
});
// clang-format on

class LimitLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(LimitLines, SayWhatHappensAndWhy) {
    std::array<char, kLimitLineCapacity> room{};
    EXPECT_EQ(limitLine(GetParam().event, GetParam().limits, room), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Table, LimitLines, ::testing::ValuesIn(kLineCases),
                         mud::testing::CaseName{});

TEST(LimitLines, FitTheirRoomAtTheLongestLimit) {
    std::array<char, kLimitLineCapacity> room{};
    constexpr Milliseconds kOddLongest = Milliseconds{366} * 24 * kHour - kSecond;
    const SessionLimits longest{kOddLongest, kOddLongest};
    for (const LimitEvent event :
         {LimitEvent::IdleWarning, LimitEvent::IdleEnd, LimitEvent::RunEnd}) {
        EXPECT_TRUE(limitLine(event, longest, room).ends_with("."))
            << limitLine(event, longest, room);
        EXPECT_TRUE(endReasonLine(event, longest, room).ends_with(".") ||
                    event == LimitEvent::IdleWarning);
    }
}

// The line after the farewell: the reason once more, short enough for a
// screen 40 columns wide at the service's limits; none but for an end.
// clang-format off
constexpr auto kReasonCases = std::to_array<LineCase>({
    {"IdleEnd", LimitEvent::IdleEnd, {}, "Ended: nothing typed for 10 minutes."},
    {"IdleEndOfSeconds", LimitEvent::IdleEnd, {6 * kSecond, 0}, "Ended: nothing typed for 6 seconds."},
    {"RunEnd", LimitEvent::RunEnd, {kDefaultIdleLimit, kHour}, "Ended: a game lasts one hour at most."},
    {"RunEndOfMinutes", LimitEvent::RunEnd, {0, 90 * kMinute}, "Ended: a game lasts 90 minutes at most."},
    {"NoneForAWarning", LimitEvent::IdleWarning, {}, ""},
    {"NoneForNothing", LimitEvent::None, {}, ""},
});
// clang-format on

class EndReasonLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(EndReasonLines, SayWhyTheGameEnded) {
    std::array<char, kLimitLineCapacity> room{};
    const std::string_view line = endReasonLine(GetParam().event, GetParam().limits, room);
    EXPECT_EQ(line, GetParam().line);
    EXPECT_LE(line.size(), 40U);
}

INSTANTIATE_TEST_SUITE_P(Table, EndReasonLines, ::testing::ValuesIn(kReasonCases),
                         mud::testing::CaseName{});

}  // namespace
}  // namespace mud::served
