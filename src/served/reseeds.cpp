// The game's reseeds in the served game, the same sequences at less cost.
// The game reseeds before every roll, and the C library's srand rebuilds the
// generator's whole state from the seed each time (glibc: some 340 steps);
// a replay of an hour's game makes thousands of reseeds, most with the seed
// just used before (a turn's rolls fall within one second). The linker
// sends the game's calls here (-Wl,--wrap=srand): a seed the same as the
// last one gets back the state it made then, copied; any other is reseeded
// as ever. The generator is put on a state buffer of the default size
// (initstate), where its whole state lives, once a probe has shown that
// this C library's rand draws from that state as glibc's does; where it does
// not, every reseed is the library's own.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

// The linker's names for the library's srand and for this one.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" void __real_srand(unsigned seed);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" void __wrap_srand(unsigned seed);

namespace {

// The default generator's state: a word of bookkeeping and 31 of state.
constexpr std::size_t kStateSize = 128;

struct Reseeds {
    bool probed = false;
    bool copying = false;  // the probe found that a copied state repeats the rolls
    bool seeded = false;
    unsigned lastSeed = 0;
    // Two buffers taking turns: setstate first writes where the generator
    // stands into the buffer it leaves, so a copy is put back into the other.
    alignas(4) std::array<std::array<char, kStateSize>, 2> states{};
    std::size_t inUse = 0;
    alignas(4) std::array<char, kStateSize> afterLastSeed{};
};

Reseeds reseeds;

// setstate on the buffer in use writes where the generator stands into its
// first word, so that a copy of the buffer is all of it.
void keepState() {
    setstate(reseeds.states[reseeds.inUse].data());
    reseeds.afterLastSeed = reseeds.states[reseeds.inUse];
}

void putStateBack() {
    reseeds.inUse = 1 - reseeds.inUse;
    reseeds.states[reseeds.inUse] = reseeds.afterLastSeed;
    setstate(reseeds.states[reseeds.inUse].data());
}

// Seeds the buffer twice with the same seed, once by copy, and compares a
// few rolls: only a library whose rand lives in that buffer passes.
bool copiesRepeatTheRolls() {
    constexpr unsigned kProbeSeed = 1;
    constexpr int kRolls = 4;
    initstate(kProbeSeed, reseeds.states[0].data(), kStateSize);
    __real_srand(kProbeSeed);
    keepState();
    // The game's own generator, in order: rand after rand.
    // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp)
    const auto roll = [] { return std::rand(); };
    std::array<int, kRolls> first{};
    std::generate(first.begin(), first.end(), roll);
    putStateBack();
    return std::all_of(first.begin(), first.end(), [&roll](int drawn) { return roll() == drawn; });
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker's name, as above
extern "C" void __wrap_srand(unsigned seed) {
    if (!reseeds.probed) {
        reseeds.probed = true;
        reseeds.copying = copiesRepeatTheRolls();
    }
    if (reseeds.copying && reseeds.seeded && seed == reseeds.lastSeed) {
        putStateBack();
        return;
    }
    __real_srand(seed);
    if (reseeds.copying) {
        keepState();
        reseeds.seeded = true;
        reseeds.lastSeed = seed;
    }
}
