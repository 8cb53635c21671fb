// Preloaded into the bare game and the served game alike: a calendar clock
// that steps every third reading, back and forth among 50 seconds, so that
// seeds repeat and change as a player's do.
namespace {

// The C library's time_t on this platform; the library's header is left out,
// since its declaration of time is the one this file replaces.
using Seconds = long;

long readings = 0;

}  // namespace

extern "C" Seconds time(Seconds* result) noexcept {
    const Seconds second = 1000 + (readings++ / 3) * 7 % 50;
    if (result != nullptr) {
        *result = second;
    }
    return second;
}
