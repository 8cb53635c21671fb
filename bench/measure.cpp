// Times the game against the line-by-line floor on scripted games: both run on
// the same input, alternately, with their output into a pipe that this
// program drains and into /dev/null. Prints the medians of wall and CPU time,
// the ratio game/floor, turns per second and the peak memory of each.
//
//   mud_battle_bench_measure GAME FLOOR ROUNDS (TURNS INPUT EXPECTED)...
//
// Each (TURNS INPUT EXPECTED) is one scripted game: its number of combat
// turns, its input and the output the game once wrote for it (the floor writes
// that file). With several, the last lines show how the cost grows with them.
//
// Peak memory is the VmHWM of the program's own image, read from /proc while
// it stops, traced, on its way out. (A child's ru_maxrss would also count the
// pages it had copied from this program before its exec.) The trace stops it
// only at its start and its end, so it costs the timing nothing.
#include <fcntl.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>
#include <vector>

#include "measuring.h"

namespace {

using mud::bench::countLines;
using mud::bench::drainLines;
using mud::bench::kCores;
using mud::bench::keepTo;

enum class Sink { Pipe, DevNull };

struct Run {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    long peakKib = 0;
    long lines = -1;  // counted when draining a pipe
};

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double now() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "mud_battle_bench_measure: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// The peak resident memory of a process's current image, 0 if unknown.
long highWaterKib(pid_t process) {
    std::array<char, 64> path{};
    std::snprintf(path.data(), path.size(), "/proc/%d/status", static_cast<int>(process));
    std::FILE* const status = std::fopen(path.data(), "r");
    if (status == nullptr) {
        return 0;
    }
    long kib = 0;
    std::array<char, 256> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), status) != nullptr) {
        if (std::sscanf(line.data(), "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// Where the child's standard output goes: the pipe's writing end (its reading
// end left to a reader) or /dev/null.
struct Output {
    int writeEnd = -1;
    int readEnd = -1;
};

Output openOutput(Sink sink) {
    Output output;
    if (sink == Sink::Pipe) {
        std::array<int, 2> ends{};
        if (::pipe(ends.data()) != 0) {
            fail("pipe");
        }
        output.readEnd = ends[0];
        output.writeEnd = ends[1];
    } else {
        output.writeEnd = ::open("/dev/null", O_WRONLY);
        if (output.writeEnd < 0) {
            fail("/dev/null");
        }
    }
    return output;
}

// Starts `argv` traced, on the writer's core, with the given standard streams.
pid_t startTraced(char* const* argv, int inputFd, const Output& output) {
    const pid_t child = ::fork();
    if (child < 0) {
        fail("fork");
    }
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        keepTo(kCores.writer);
        ::dup2(inputFd, STDIN_FILENO);
        ::dup2(output.writeEnd, STDOUT_FILENO);
        if (output.readEnd >= 0) {
            ::close(output.readEnd);
        }
        ::execv(argv[0], argv);
        std::_Exit(127);
    }
    return child;
}

void resume(pid_t child, long signal) {
    // ptrace takes the signal to pass on in its pointer argument.
    ::ptrace(PTRACE_CONT, child, nullptr,
             reinterpret_cast<void*>(signal));  // NOLINT(performance-no-int-to-ptr)
}

// Lets the traced child run to its end. Returns its wait status and usage,
// and its peak memory as it stood when it stopped on its way out.
int awaitExit(pid_t child, rusage& usage, long& peakKib) {
    int status = 0;
    bool tracingExit = false;
    for (;;) {
        if (::wait4(child, &status, 0, &usage) != child) {
            fail("wait4");
        }
        if (!WIFSTOPPED(status)) {
            return status;
        }
        long passOn = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            peakKib = highWaterKib(child);
        } else if (WSTOPSIG(status) == SIGTRAP && !tracingExit) {
            // The stop after exec: from here on, stop it once more as it exits.
            constexpr long kOptions = PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
            ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
                     reinterpret_cast<void*>(kOptions));  // NOLINT(performance-no-int-to-ptr)
            tracingExit = true;
        } else {
            passOn = WSTOPSIG(status);
        }
        resume(child, passOn);
    }
}

// Runs `argv` with standard input from `inputFd` and standard output to the sink.
Run runOnce(char* const* argv, int inputFd, Sink sink) {
    const Output output = openOutput(sink);
    if (::lseek(inputFd, 0, SEEK_SET) < 0 && errno != ESPIPE) {
        fail("lseek");
    }

    Run run;
    const double start = now();
    const pid_t child = startTraced(argv, inputFd, output);
    ::close(output.writeEnd);
    std::thread drain;
    if (output.readEnd >= 0) {
        drain = std::thread([&run, readEnd = output.readEnd] {
            keepTo(kCores.reader);
            run.lines = drainLines(readEnd);
        });
    }
    rusage usage{};
    const int status = awaitExit(child, usage, run.peakKib);
    run.wallSeconds = now() - start;
    if (drain.joinable()) {
        drain.join();
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "mud_battle_bench_measure: %s did not exit with 0\n", argv[0]);
        std::exit(1);
    }
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    if (run.peakKib == 0) {
        run.peakKib = usage.ru_maxrss;
    }
    return run;
}

template <typename Field>
double median(const std::vector<Run>& runs, Field field) {
    std::vector<double> values(runs.size());
    std::transform(runs.begin(), runs.end(), values.begin(),
                   [&field](const Run& run) { return static_cast<double>(field(run)); });
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Summary {
    double wall = 0;
    double cpu = 0;
    double peakKib = 0;
};

Summary summarize(const std::vector<Run>& runs) {
    return {median(runs, [](const Run& r) { return r.wallSeconds; }),
            median(runs, [](const Run& r) { return r.cpuSeconds; }),
            median(runs, [](const Run& r) { return r.peakKib; })};
}

struct Case {
    long turns = 0;
    const char* input = nullptr;
    const char* expected = nullptr;
};

struct CaseResult {
    long turns = 0;
    std::array<Summary, 2> game;  // by Sink
    std::array<Summary, 2> floor;
};

void printWalls(const char* name, const std::vector<Run>& runs) {
    std::printf("    %-6s each run, wall s:", name);
    for (const Run& run : runs) {
        std::printf(" %.3f", run.wallSeconds);
    }
    std::printf("\n");
}

const char* sinkName(Sink sink) {
    return sink == Sink::Pipe ? "pipe" : "/dev/null";
}

CaseResult measureCase(const Case& scripted, char* game, char* floorProgram, int rounds) {
    const int inputFd = ::open(scripted.input, O_RDONLY);
    if (inputFd < 0) {
        fail(scripted.input);
    }
    const long expectedLines = countLines(scripted.expected);
    const std::array<char*, 2> gameArgv{game, nullptr};
    const std::array<char*, 3> floorArgv{floorProgram, const_cast<char*>(scripted.expected),
                                         nullptr};

    std::printf("\n%ld combat turns, %ld lines of output, %d rounds\n", scripted.turns,
                expectedLines, rounds);
    CaseResult result;
    result.turns = scripted.turns;
    for (const Sink sink : {Sink::Pipe, Sink::DevNull}) {
        std::vector<Run> gameRuns;
        std::vector<Run> floorRuns;
        gameRuns.reserve(static_cast<std::size_t>(rounds));
        floorRuns.reserve(static_cast<std::size_t>(rounds));
        for (int round = 0; round < rounds; ++round) {
            // Alternate who goes first, so neither always meets a warmer machine.
            for (int turn = 0; turn < 2; ++turn) {
                const bool gameNow = (round + turn) % 2 == 0;
                const Run run =
                    runOnce(gameNow ? gameArgv.data() : floorArgv.data(), inputFd, sink);
                if (run.lines >= 0 && run.lines != expectedLines) {
                    std::fprintf(stderr,
                                 "mud_battle_bench_measure: %s wrote %ld lines, expected %ld\n",
                                 gameNow ? game : floorProgram, run.lines, expectedLines);
                    std::exit(1);
                }
                (gameNow ? gameRuns : floorRuns).push_back(run);
            }
        }
        const auto index = static_cast<std::size_t>(sink);
        result.game[index] = summarize(gameRuns);
        result.floor[index] = summarize(floorRuns);
        const Summary& g = result.game[index];
        const Summary& f = result.floor[index];
        std::printf("  into %s\n", sinkName(sink));
        std::printf("    %-6s wall %8.3f s  cpu %8.3f s  peak %6.0f KiB\n", "game", g.wall, g.cpu,
                    g.peakKib);
        std::printf("    %-6s wall %8.3f s  cpu %8.3f s  peak %6.0f KiB\n", "floor", f.wall, f.cpu,
                    f.peakKib);
        printWalls("game", gameRuns);
        printWalls("floor", floorRuns);
        std::printf("    ratio game/floor: wall %.3f  cpu %.3f\n", g.wall / f.wall, g.cpu / f.cpu);
        std::printf("    game: %.0f turns/s, %.0f lines/s\n",
                    static_cast<double>(scripted.turns) / g.wall,
                    static_cast<double>(expectedLines) / g.wall);
        std::fflush(stdout);
    }
    ::close(inputFd);
    return result;
}

// The same binary given just "0": the least memory the game runs in.
double idlePeakKib(const char* game, int rounds) {
    std::vector<Run> runs;
    runs.reserve(static_cast<std::size_t>(rounds));
    const std::array<char*, 2> gameArgv{const_cast<char*>(game), nullptr};
    for (int round = 0; round < rounds; ++round) {
        std::array<int, 2> ends{};
        if (::pipe(ends.data()) != 0 || ::write(ends[1], "0\n", 2) != 2) {
            fail("pipe");
        }
        ::close(ends[1]);
        runs.push_back(runOnce(gameArgv.data(), ends[0], Sink::DevNull));
        ::close(ends[0]);
    }
    return summarize(runs).peakKib;
}

long parsePositive(const char* text) {
    const std::string_view view(text);
    long value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    return error == std::errc{} && end == view.data() + view.size() && value > 0 ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc >= 4 ? static_cast<int>(parsePositive(argv[3])) : 0;
    if (argc < 7 || (argc - 4) % 3 != 0 || rounds == 0) {
        std::fputs("usage: mud_battle_bench_measure GAME FLOOR ROUNDS (TURNS INPUT EXPECTED)...\n",
                   stderr);
        return 2;
    }
    std::vector<Case> cases;
    cases.reserve(static_cast<std::size_t>(argc - 4) / 3);
    for (int at = 4; at < argc; at += 3) {
        const long turns = parsePositive(argv[at]);
        if (turns == 0) {
            std::fprintf(stderr, "mud_battle_bench_measure: bad turn count %s\n", argv[at]);
            return 2;
        }
        cases.push_back({turns, argv[at + 1], argv[at + 2]});
    }

    std::printf("game  %s\nfloor %s\n", argv[1], argv[2]);
    std::vector<CaseResult> results(cases.size());
    std::transform(cases.begin(), cases.end(), results.begin(), [&](const Case& scripted) {
        return measureCase(scripted, argv[1], argv[2], rounds);
    });

    const double idle = idlePeakKib(argv[1], rounds);
    const CaseResult& longest = results.back();
    const double busy = longest.game[0].peakKib;
    std::printf("\npeak memory: game given just 0 %.0f KiB, on %ld turns %.0f KiB (+%.0f KiB)\n",
                idle, longest.turns, busy, busy - idle);

    if (results.size() > 1) {
        std::printf("\ngrowth of the game, into a pipe:\n");
        std::printf("  %10s %10s %12s %12s %10s\n", "turns", "wall s", "us/turn", "ratio",
                    "peak KiB");
        for (const CaseResult& result : results) {
            const Summary& g = result.game[0];
            std::printf("  %10ld %10.3f %12.3f %12.3f %10.0f\n", result.turns, g.wall,
                        g.wall * 1e6 / static_cast<double>(result.turns),
                        g.wall / result.floor[0].wall, g.peakKib);
        }
    }
    const double pipeRatio = longest.game[0].wall / longest.floor[0].wall;
    const bool met = pipeRatio <= 1.25 && busy - idle <= 1024;
    std::printf("\ngoal (pipe ratio <= 1.25, peak within 1024 KiB of just 0): %s\n",
                met ? "met" : "MISSED");
    return 0;
}
