// Stands in for the system clock in every test build.
#include "support/fixed_clock.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "fight/clock.h"

namespace mud::testing {
namespace {

struct FixedClock {
    std::array<std::time_t, 64> seconds{};
    // Starts at 1 over zeroed seconds, so a clock that was never set reads 0.
    std::size_t count = 1;
    int reads = 0;
};

FixedClock& fixedClock() {
    static FixedClock clock;
    return clock;
}

}  // namespace

void setClock(std::initializer_list<std::time_t> seconds) {
    FixedClock& clock = fixedClock();
    // Kept from 1 to 64: an empty list leaves one entry, second 0, so count - 1 in readClock can't
    // wrap, and entries past the 64th are dropped.
    clock.count = std::min(std::max<std::size_t>(seconds.size(), 1), clock.seconds.size());
    clock.seconds.fill(0);
    std::copy_n(seconds.begin(), std::min(seconds.size(), clock.count), clock.seconds.begin());
    clock.reads = 0;
}

int clockReads() {
    return fixedClock().reads;
}

}  // namespace mud::testing

namespace mud {

std::time_t readClock() {
    auto& clock = testing::fixedClock();
    // Stops at the last entry: after setClock({5, 9}) the readings are 5, 9, 9.
    const auto index = std::min(static_cast<std::size_t>(clock.reads), clock.count - 1);
    ++clock.reads;
    return clock.seconds[index];
}

}  // namespace mud
