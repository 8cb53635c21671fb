// A clock for tests: it gives the seconds it was set to, one per reading, and
// keeps giving the last one.
#pragma once

#include <ctime>
#include <initializer_list>

namespace mud::testing {

void setClock(std::initializer_list<std::time_t> seconds);
// How often the game has read the clock since the last setClock.
int clockReads();

}  // namespace mud::testing
