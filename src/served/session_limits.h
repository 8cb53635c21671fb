// The two limits on a served game, the player's silence and the game's length:
// when each falls due, the line the player is told, and the one after the
// farewell that says why the game ended. Pure functions of the limits and the
// times given, so that every case is tested without a clock.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace mud::served {

// Times on the monotonic clock, and spans of time, in milliseconds.
using Milliseconds = std::int64_t;
// A deadline that never comes.
inline constexpr Milliseconds kNoDeadline = -1;

inline constexpr Milliseconds kSecond = 1000;
inline constexpr Milliseconds kMinute = 60 * kSecond;
inline constexpr Milliseconds kHour = 60 * kMinute;

inline constexpr Milliseconds kDefaultIdleLimit = 10 * kMinute;

// A limit of 0 is no limit.
struct SessionLimits {
    Milliseconds idle = kDefaultIdleLimit;  // from the player's last byte to the end
    Milliseconds run = 0;                   // from the start of the game to its end
};

// What the limits are measured from.
struct SessionClock {
    Milliseconds started = 0;
    Milliseconds lastHeard = 0;  // the player's last byte, or the start
    bool warned = false;         // the warning for this silence has been given
};

enum class LimitEvent : std::uint8_t {
    None,
    IdleWarning,  // the silence's end is near
    IdleEnd,      // the player has been silent for the whole limit
    RunEnd,       // the game has run for its whole limit
};

struct LimitStep {
    LimitEvent due = LimitEvent::None;
    Milliseconds next = kNoDeadline;  // with nothing due: when the next event falls
};

// The time left when the player is warned: one minute, or, for a limit under
// two minutes, half of it in whole seconds. 0 for no warning at all.
Milliseconds idleWarningAhead(Milliseconds idleLimit);

// What is due `now`, the end of the game before the warning; with nothing
// due, when the next event falls.
LimitStep nextLimitStep(const SessionLimits& limits, const SessionClock& clock, Milliseconds now);

// The first end that the limits set: how long the connection may keep the
// game waiting to write. kNoDeadline with no limit.
Milliseconds endOfSession(const SessionLimits& limits, const SessionClock& clock);

// The line that tells the player of a due event, without its line end, put
// together in `room`; empty for LimitEvent::None.
inline constexpr std::size_t kLimitLineCapacity = 128;
std::string_view limitLine(LimitEvent event, const SessionLimits& limits,
                           std::span<char, kLimitLineCapacity> room);

// The line after the game's farewell that says once more why the game
// ended, for IdleEnd or RunEnd, put together in `room`; empty for any other
// event. Short, so that it stands on one line of a narrow screen: the game's
// winding down through its menus has pushed the limit's own line out of view
// by then.
std::string_view endReasonLine(LimitEvent end, const SessionLimits& limits,
                               std::span<char, kLimitLineCapacity> room);

// The lines' texts, around a span of time in words ("one minute", "10 minutes").
inline constexpr std::string_view kIdleWarningOpening = "Are you still there? The game ends in ";
inline constexpr std::string_view kIdleWarningClosing = " unless you type something.";
inline constexpr std::string_view kIdleEndOpening = "You typed nothing for ";
inline constexpr std::string_view kIdleEndClosing = ", so the game ends here.";
inline constexpr std::string_view kRunEndOpening = "This game has lasted ";
inline constexpr std::string_view kRunEndClosing = ", as long as a game may, so it ends here.";
inline constexpr std::string_view kIdleReasonOpening = "Ended: nothing typed for ";
inline constexpr std::string_view kIdleReasonClosing = ".";
inline constexpr std::string_view kRunReasonOpening = "Ended: a game lasts ";
inline constexpr std::string_view kRunReasonClosing = " at most.";

}  // namespace mud::served
