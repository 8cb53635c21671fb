// Measures builds of the game side by side in one run, against the floor of
// one write per line (a program on libc alone): start to farewell of a game of
// `0`, a long scripted game into a pipe with its reader pinned to a core of
// its own and left to the scheduler and into /dev/null, the CPU time of each,
// heap allocations (a counting shim preloaded), and the memory of an idle game
// waiting for input (/proc/PID/smaps_rollup). Every measurement alternates the
// programs, the order turning each round, and reports medians; a ratio to the
// floor is the median of each round's own ratio. Prints a Markdown table, one
// column a program.
//
//   mud_battle_bench_console ROUNDS START_ROUNDS SHORT_IN SHORT_OUT LONG_IN LONG_OUT
//                            FLOOR COUNTER NAME=GAME...
//
// SHORT_IN/SHORT_OUT are the input `0` and the output the game writes for it;
// LONG_IN/LONG_OUT the long scripted game and its output. The floor writes
// the *_OUT file; the games read the *_IN file.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "measuring.h"

namespace {

using mud::bench::countLines;
using mud::bench::drainLines;
using mud::bench::kCores;
using mud::bench::keepTo;
using mud::bench::keepToAny;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "mud_battle_bench_console: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double now() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A scripted game: the input the games read, and the output the floor writes.
struct Script {
    std::string input;
    std::string output;
};

// A program measured: a game (reads the input) or the floor (writes the output file).
struct Program {
    std::string name;
    std::string path;
    bool isFloor = false;
};

struct Run {
    double wall = 0;
    double cpu = 0;
    long lines = -1;  // counted when drained from a pipe
};

// Starts the program with the given standard streams and extra environment.
pid_t start(const Program& program, const std::string& outputFile, int in, int out,
            const std::vector<std::string>& extraEnvironment = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.path.c_str())};
    if (program.isFloor) {
        argv.push_back(const_cast<char*>(outputFile.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment(extraEnvironment);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    std::vector<char*> envp(environment.size() + 1, nullptr);
    std::transform(environment.begin(), environment.end(), envp.begin(),
                   [](std::string& variable) { return variable.data(); });
    pid_t child = 0;
    if (posix_spawn(&child, program.path.c_str(), &actions, nullptr, argv.data(), envp.data()) !=
        0) {
        fail("posix_spawn " + program.path);
    }
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

rusage await(pid_t child, const Program& program) {
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) {
        fail("wait4");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "mud_battle_bench_console: %s did not exit with 0\n",
                     program.name.c_str());
        std::exit(1);
    }
    return usage;
}

enum class Sink { DevNull, PipePinned, PipeUnpinned };

// One run of the program on the script, its output into the sink.
Run runOnce(const Program& program, const Script& script, Sink sink) {
    const int in = ::open(script.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        fail(script.input);
    }
    std::array<int, 2> ends{-1, -1};
    if (sink == Sink::DevNull) {
        ends[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    const bool pinned = sink != Sink::PipeUnpinned;
    if (pinned) {
        keepTo(kCores.writer);  // the child inherits it
    } else {
        keepToAny();
    }
    Run run;
    const double begin = now();
    const pid_t child = start(program, script.output, in, ends[1]);
    ::close(ends[1]);
    ::close(in);
    std::thread drain;
    if (ends[0] >= 0) {
        drain = std::thread([&run, readEnd = ends[0], pinned] {
            if (pinned) {
                keepTo(kCores.reader);
            }
            run.lines = drainLines(readEnd);
        });
    }
    const rusage usage = await(child, program);
    run.wall = now() - begin;
    if (drain.joinable()) {
        drain.join();
    }
    keepToAny();
    run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return run;
}

// Wall and CPU medians of each program, alternated, the order turning each round.
struct Timing {
    std::vector<double> wall;
    std::vector<double> cpu;
};

std::vector<Timing> timeAll(const std::vector<Program>& programs, int rounds, const Script& script,
                            Sink sink, long expectedLines) {
    std::vector<std::vector<Run>> runs(programs.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < programs.size(); ++k) {
            const std::size_t which = (k + static_cast<std::size_t>(round)) % programs.size();
            const Run run = runOnce(programs[which], script, sink);
            if (run.lines >= 0 && run.lines != expectedLines) {
                std::fprintf(stderr, "mud_battle_bench_console: %s wrote %ld lines, not %ld\n",
                             programs[which].name.c_str(), run.lines, expectedLines);
                std::exit(1);
            }
            runs[which].push_back(run);
        }
    }
    std::vector<Timing> timings(programs.size());
    for (std::size_t p = 0; p < programs.size(); ++p) {
        for (const Run& run : runs[p]) {
            timings[p].wall.push_back(run.wall);
            timings[p].cpu.push_back(run.cpu);
        }
    }
    return timings;
}

std::string readFile(const std::string& path) {
    std::string text;
    std::FILE* const file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return text;
    }
    std::array<char, 4096> buffer{};
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
        text.append(buffer.data(), got);
    }
    std::fclose(file);
    return text;
}

// The allocations and bytes the counting shim reports for one run of the long game.
std::string allocations(const Program& game, const Script& script, const std::string& counter) {
    const std::string report = "/tmp/mud_battle_bench_console." + std::to_string(::getpid());
    std::remove(report.c_str());
    const int in = ::open(script.input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t child = start(game, {}, in, out,
                              {"LD_PRELOAD=" + counter, "MUD_BATTLE_ALLOCATIONS_REPORT=" + report});
    ::close(in);
    ::close(out);
    await(child, game);
    std::string counted = readFile(report);
    std::remove(report.c_str());
    long count = 0;
    long bytes = 0;
    if (std::sscanf(counted.c_str(), "%ld %ld", &count, &bytes) != 2) {
        return "?";
    }
    return std::to_string(count) + " (" + std::to_string(bytes) + " bytes)";
}

// The system call a process is blocked in, -1 if unknown.
long blockedIn(pid_t process) {
    const std::string text = readFile("/proc/" + std::to_string(process) + "/syscall");
    return text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
}

long rollupField(const std::string& rollup, std::string_view field) {
    std::string key(1, '\n');
    key.append(field).push_back(':');
    const auto at = rollup.find(key);
    return at == std::string::npos
               ? -1
               : std::strtol(rollup.c_str() + at + field.size() + 2, nullptr, 10);
}

struct Idle {
    std::vector<double> rss;
    std::vector<double> pss;
    std::vector<double> privateDirty;
};

// A game that has written its main menu and waits in read for the first choice.
void measureIdle(const Program& game, Idle& idle) {
    std::array<int, 2> input{};
    std::array<int, 2> output{};
    if (::pipe2(input.data(), O_CLOEXEC) != 0 || ::pipe2(output.data(), O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    const pid_t child = start(game, {}, input[0], output[1]);
    ::close(input[0]);
    ::close(output[1]);
    std::string seen;
    std::array<char, 4096> buffer{};
    while (seen.find("0 - exit program\n") == std::string::npos) {
        const ssize_t got = ::read(output[0], buffer.data(), buffer.size());
        if (got <= 0) {
            fail("the game ended before its menu");
        }
        seen.append(buffer.data(), static_cast<std::size_t>(got));
    }
    for (int tries = 0; blockedIn(child) != SYS_read && tries < 10'000; ++tries) {
        ::usleep(100);
    }
    const std::string rollup = readFile("/proc/" + std::to_string(child) + "/smaps_rollup");
    idle.rss.push_back(static_cast<double>(rollupField(rollup, "Rss")));
    idle.pss.push_back(static_cast<double>(rollupField(rollup, "Pss")));
    idle.privateDirty.push_back(static_cast<double>(rollupField(rollup, "Private_Dirty")));
    ::close(input[1]);  // end of input: the game says farewell
    while (::read(output[0], buffer.data(), buffer.size()) > 0) {
    }
    ::close(output[0]);
    await(child, game);
}

std::string format(const char* pattern, double value) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), pattern, value);
    return text.data();
}

void printRow(std::string_view figure, const std::vector<std::string>& cells) {
    std::printf("| %.*s |", static_cast<int>(figure.size()), figure.data());
    for (const std::string& cell : cells) {
        std::printf(" %s |", cell.c_str());
    }
    std::printf("\n");
}

// The median of each round's ratio to the floor's run of the same round: the
// two ran one after the other, so a slow spell of the machine weighs on both.
double pairedRatio(const std::vector<double>& program, const std::vector<double>& floor) {
    std::vector<double> ratios(program.size());
    std::transform(program.begin(), program.end(), floor.begin(), ratios.begin(),
                   [](double mine, double floors) { return mine / floors; });
    return median(ratios);
}

// Rows of wall and CPU time, medians, with each program's paired ratio to the
// floor (the last program).
void printTimings(std::string_view what, const std::vector<Timing>& timings, double unit,
                  const char* unitName) {
    std::vector<std::string> wall;
    std::vector<std::string> cpu;
    for (const Timing& timing : timings) {
        const double w = median(timing.wall);
        const double c = median(timing.cpu);
        wall.push_back(format("%.3f ", w * unit) + unitName +
                       format(" (%.2f×)", pairedRatio(timing.wall, timings.back().wall)));
        cpu.push_back(format("%.3f ", c * unit) + unitName +
                      format(" (%.2f×)", pairedRatio(timing.cpu, timings.back().cpu)));
    }
    printRow(std::string(what) + ", wall", wall);
    printRow(std::string(what) + ", CPU", cpu);
}

int parseCount(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    return value > 0 && value < 100'000 ? static_cast<int>(value) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 10 || parseCount(argv[1]) == 0 || parseCount(argv[2]) == 0) {
        std::fputs(
            "usage: mud_battle_bench_console ROUNDS START_ROUNDS SHORT_IN SHORT_OUT LONG_IN "
            "LONG_OUT FLOOR COUNTER NAME=GAME...\n",
            stderr);
        return 2;
    }
    const int rounds = parseCount(argv[1]);
    const int startRounds = parseCount(argv[2]);
    const Script shortGame{argv[3], argv[4]};
    const Script longGame{argv[5], argv[6]};
    const std::string counter = argv[8];
    std::vector<Program> programs;
    for (int at = 9; at < argc; ++at) {
        const std::string_view given(argv[at]);
        const auto equals = given.find('=');
        if (equals == std::string_view::npos) {
            std::fprintf(stderr, "mud_battle_bench_console: not NAME=GAME: %s\n", argv[at]);
            return 2;
        }
        programs.push_back(
            {std::string(given.substr(0, equals)), std::string(given.substr(equals + 1)), false});
    }
    programs.push_back({"floor", argv[7], true});
    const std::size_t games = programs.size() - 1;

    const long shortLines = countLines(shortGame.output.c_str());
    const long longLines = countLines(longGame.output.c_str());
    const auto startTimes = timeAll(programs, startRounds, shortGame, Sink::DevNull, shortLines);
    const auto pinned = timeAll(programs, rounds, longGame, Sink::PipePinned, longLines);
    const auto unpinned = timeAll(programs, rounds, longGame, Sink::PipeUnpinned, longLines);
    const auto devNull = timeAll(programs, rounds, longGame, Sink::DevNull, longLines);

    std::vector<Idle> idle(games);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < games; ++k) {
            const std::size_t which = (k + static_cast<std::size_t>(round)) % games;
            measureIdle(programs[which], idle[which]);
        }
    }

    std::printf("cores: writer %d, pinned reader %d; %d rounds, %d of the start\n\n", kCores.writer,
                kCores.reader, rounds, startRounds);
    std::vector<std::string> header;
    std::vector<std::string> rule;
    for (const Program& program : programs) {
        header.push_back(program.name);
        rule.emplace_back("---");
    }
    printRow("figure (medians; × the floor, paired by round)", header);
    printRow("---", rule);
    printTimings("start to farewell, a game of `0`", startTimes, 1e3, "ms");
    const std::string longName = "long game (" + std::to_string(longLines) + " lines)";
    printTimings(longName + " into a pipe, reader pinned", pinned, 1.0, "s");
    printTimings(longName + " into a pipe, reader unpinned", unpinned, 1.0, "s");
    printTimings(longName + " into /dev/null", devNull, 1.0, "s");

    std::vector<std::string> counted;
    std::vector<std::string> memory;
    for (std::size_t p = 0; p < games; ++p) {
        counted.push_back(allocations(programs[p], longGame, counter));
        memory.push_back(format("%.0f", median(idle[p].rss)) + " / " +
                         format("%.0f", median(idle[p].pss)) + " / " +
                         format("%.0f", median(idle[p].privateDirty)));
    }
    counted.emplace_back("");
    memory.emplace_back("");
    printRow("heap allocations in the long game", counted);
    printRow("idle game waiting for input: Rss / Pss / Private_Dirty, kB", memory);
    return 0;
}
