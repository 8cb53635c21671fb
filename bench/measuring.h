// What the benchmark drivers share: the cores a benchmark's two sides keep to,
// and the counting of lines in a program's output pipe and in a file. Left to
// the scheduler, a line's wake-up
// costs twice as much on some runs as on others, which drowns the difference
// measured; so the writer and the reader each keep to a core of their own,
// the same two for every run: the first two that the benchmark may use.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mud::bench {

struct Cores {
    cpu_set_t all{};  // every core the benchmark may use
    int writer = -1;
    int reader = -1;  // the writer's own when only one core is allowed
};

inline Cores pickCores() {
    Cores cores;
    CPU_ZERO(&cores.all);
    if (::sched_getaffinity(0, sizeof cores.all, &cores.all) != 0) {
        return cores;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE && cores.reader < 0; ++cpu) {
        if (CPU_ISSET(static_cast<std::size_t>(cpu), &cores.all)) {
            (cores.writer < 0 ? cores.writer : cores.reader) = cpu;
        }
    }
    if (cores.reader < 0) {
        cores.reader = cores.writer;
    }
    return cores;
}

inline const Cores kCores = pickCores();

inline void keepTo(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(static_cast<std::size_t>(cpu), &only);
    ::sched_setaffinity(0, sizeof only, &only);
}

// Back to every core the benchmark may use: the scheduler's choice.
inline void keepToAny() {
    ::sched_setaffinity(0, sizeof kCores.all, &kCores.all);
}

// Reads the pipe to its end, counting lines, then closes it.
inline long drainLines(int readEnd) {
    static std::array<char, 1 << 16> buffer;
    long lines = 0;
    for (;;) {
        const ssize_t got = ::read(readEnd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        lines += std::count(buffer.data(), buffer.data() + got, '\n');
    }
    ::close(readEnd);
    return lines;
}

// The lines of a file; one that cannot be read ends the benchmark.
inline long countLines(const char* path) {
    std::FILE* const file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot read %s: %s\n", path, std::strerror(errno));
        std::exit(1);
    }
    static std::array<char, 1 << 16> buffer;
    long lines = 0;
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
        lines += std::count(buffer.data(), buffer.data() + got, '\n');
    }
    std::fclose(file);
    return lines;
}

}  // namespace mud::bench
