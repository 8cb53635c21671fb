// When the limits of a served game fall due, and the lines that say so.
#include "served/session_limits.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>

namespace mud::served {
namespace {

// Where an event falls, or kNoDeadline: the sum of a start and a limit of 0
// is no event.
Milliseconds eventAt(Milliseconds from, Milliseconds limit) {
    return limit > 0 ? from + limit : kNoDeadline;
}

bool isDue(Milliseconds at, Milliseconds now) {
    return at != kNoDeadline && at <= now;
}

Milliseconds earlier(Milliseconds a, Milliseconds b) {
    if (a == kNoDeadline) {
        return b;
    }
    return b == kNoDeadline ? a : std::min(a, b);
}

Milliseconds warningAt(const SessionLimits& limits, const SessionClock& clock) {
    const Milliseconds ahead = idleWarningAhead(limits.idle);
    if (clock.warned || ahead == 0) {
        return kNoDeadline;
    }
    return clock.lastHeard + limits.idle - ahead;
}

// Appends to a line put together in a fixed buffer; what does not fit is
// left out (every line the limits write fits with room to spare).
struct LineBuilder {
    std::span<char, kLimitLineCapacity> room;
    std::size_t size = 0;

    void add(std::string_view text) {
        const std::size_t taken = std::min(text.size(), room.size() - size);
        std::copy_n(text.begin(), taken, room.begin() + static_cast<std::ptrdiff_t>(size));
        size += taken;
    }
    void addNumber(Milliseconds value) {
        std::array<char, 24> digits{};
        const auto* const end = std::to_chars(digits.begin(), digits.end(), value).ptr;
        add({digits.data(), static_cast<std::size_t>(end - digits.data())});
    }
    [[nodiscard]] std::string_view text() const { return {room.data(), size}; }
};

struct TimeUnit {
    Milliseconds length;
    std::string_view one;   // the whole phrase for one of it
    std::string_view many;  // after the number for more
};

// Largest first: a span of time is told in the largest unit it is a whole number of.
constexpr std::array<TimeUnit, 3> kTimeUnits{{
    {kHour, "one hour", " hours"},
    {kMinute, "one minute", " minutes"},
    {kSecond, "one second", " seconds"},
}};

void addSpanOfTime(LineBuilder& line, Milliseconds span) {
    // Seconds, the last unit, take any span.
    const TimeUnit& unit =
        *std::find_if(kTimeUnits.begin(), kTimeUnits.end() - 1,
                      [span](const TimeUnit& u) { return span % u.length == 0; });
    const Milliseconds count = std::max<Milliseconds>(1, span / unit.length);
    if (count == 1) {
        line.add(unit.one);
    } else {
        line.addNumber(count);
        line.add(unit.many);
    }
}

}  // namespace

Milliseconds idleWarningAhead(Milliseconds idleLimit) {
    if (idleLimit >= 2 * kMinute) {
        return kMinute;
    }
    return idleLimit / 2 / kSecond * kSecond;
}

LimitStep nextLimitStep(const SessionLimits& limits, const SessionClock& clock, Milliseconds now) {
    const Milliseconds runEnd = eventAt(clock.started, limits.run);
    const Milliseconds idleEnd = eventAt(clock.lastHeard, limits.idle);
    const Milliseconds warning = warningAt(limits, clock);
    if (isDue(runEnd, now)) {
        return {LimitEvent::RunEnd, kNoDeadline};
    }
    if (isDue(idleEnd, now)) {
        return {LimitEvent::IdleEnd, kNoDeadline};
    }
    if (isDue(warning, now)) {
        return {LimitEvent::IdleWarning, kNoDeadline};
    }
    return {LimitEvent::None, earlier(earlier(runEnd, idleEnd), warning)};
}

Milliseconds endOfSession(const SessionLimits& limits, const SessionClock& clock) {
    return earlier(eventAt(clock.started, limits.run), eventAt(clock.lastHeard, limits.idle));
}

std::string_view limitLine(LimitEvent event, const SessionLimits& limits,
                           std::span<char, kLimitLineCapacity> room) {
    LineBuilder line{room};
    switch (event) {
        case LimitEvent::None:
            break;
        case LimitEvent::IdleWarning:
            line.add(kIdleWarningOpening);
            addSpanOfTime(line, idleWarningAhead(limits.idle));
            line.add(kIdleWarningClosing);
            break;
        case LimitEvent::IdleEnd:
            line.add(kIdleEndOpening);
            addSpanOfTime(line, limits.idle);
            line.add(kIdleEndClosing);
            break;
        case LimitEvent::RunEnd:
            line.add(kRunEndOpening);
            addSpanOfTime(line, limits.run);
            line.add(kRunEndClosing);
            break;
    }
    return line.text();
}

std::string_view endReasonLine(LimitEvent end, const SessionLimits& limits,
                               std::span<char, kLimitLineCapacity> room) {
    LineBuilder line{room};
    if (end == LimitEvent::IdleEnd) {
        line.add(kIdleReasonOpening);
        addSpanOfTime(line, limits.idle);
        line.add(kIdleReasonClosing);
    } else if (end == LimitEvent::RunEnd) {
        line.add(kRunReasonOpening);
        addSpanOfTime(line, limits.run);
        line.add(kRunReasonClosing);
    }
    return line.text();
}

}  // namespace mud::served
