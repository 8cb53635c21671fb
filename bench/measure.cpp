// Times builds of the game against the floor of one write per line (a program
// on libc alone that writes the game's own output) on scripted games. Every
// figure alternates the programs, the order turning each round, and is a
// median; a ratio to the floor is the median of each round's own ratio, the
// two having run one after the other. Prints a Markdown table, a column a
// program.
//
//   mud_battle_bench_measure FLOOR NAME=GAME... -- (ROUNDS TURNS INPUT EXPECTED)...
//
// Each (ROUNDS TURNS INPUT EXPECTED) is a scripted game: the rounds it is
// timed, its combat turns (0 for none), the input the games read, and the
// output the game once wrote for it, which the floor writes. Each is timed
// into a pipe drained with the writer and the reader each kept to a core of
// their own, into a pipe with both left to the scheduler, and into /dev/null.
// Left to the scheduler, a line's wake-up costs twice as much on some runs as
// on others, which drowns the difference measured: hence the pinned pipe.
//
// Peak memory is the VmHWM of the program's own image, read from /proc while
// it stops, traced, on its way out, in a run of its own (a child's ru_maxrss
// would count pages of the process that started it). Idle memory is
// /proc/PID/smaps_rollup of a game that has written its main menu and waits
// for the first choice.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "menu/main_loop.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "mud_battle_bench_measure: %s\n", message.c_str());
    std::exit(1);
}

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The cores a run's two sides keep to: the first two the benchmark may use,
// the same for every run.
struct Cores {
    cpu_set_t all{};  // every core the benchmark may use
    int writer = -1;
    int reader = -1;  // the writer's own when only one core is allowed
};

Cores pickCores() {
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

const Cores kCores = pickCores();

void keepTo(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(static_cast<std::size_t>(cpu), &only);
    ::sched_setaffinity(0, sizeof only, &only);
}

// Back to every core the benchmark may use: the scheduler's choice.
void keepToAny() {
    ::sched_setaffinity(0, sizeof kCores.all, &kCores.all);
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

long countLines(std::string_view bytes) {
    return static_cast<long>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// Reads a pipe or a file to its end, counting lines, then closes it.
long drainLines(int readEnd) {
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
        lines += countLines({buffer.data(), static_cast<std::size_t>(got)});
    }
    ::close(readEnd);
    return lines;
}

// A file's bytes; empty if it cannot be read.
std::string readFile(const std::string& path) {
    std::string text;
    std::FILE* const file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return text;
    }
    std::array<char, 1 << 16> buffer{};
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
        text.append(buffer.data(), got);
    }
    std::fclose(file);
    return text;
}

// A field of /proc/PID/status or smaps_rollup ("VmHWM", "Pss"), in KiB; -1 if none.
long procField(const std::string& text, std::string_view field) {
    std::string key(1, '\n');
    key.append(field).push_back(':');
    const auto at = ('\n' + text).find(key);
    return at == std::string::npos ? -1
                                   : std::strtol(text.c_str() + at + field.size() + 1, nullptr, 10);
}

// A program measured: a game (reads the input) or the floor (writes the output file).
struct Program {
    std::string name;
    std::string path;
    bool isFloor = false;
};

// A scripted game as the command line gives it, and the lines of its output.
struct Script {
    int rounds = 0;
    long turns = 0;
    std::string input;
    std::string expected;
    long lines = 0;
};

// Starts the program with the given standard input and output. A traced child
// stops after its exec, and then as it exits (see await). Every other
// descriptor of ours is close-on-exec.
pid_t start(const Program& program, const std::string& floorFile, int in, int out, bool traced) {
    std::vector<char*> argv{const_cast<char*>(program.path.c_str())};
    if (program.isFloor) {
        argv.push_back(const_cast<char*>(floorFile.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (traced) {
        child = ::fork();
        if (child < 0) {
            fail(systemError("fork"));
        }
        if (child == 0) {
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            std::_Exit(127);
        }
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    const int error = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        fail(systemError("posix_spawn " + program.path));
    }
    return child;
}

// ptrace takes an option or a signal in its pointer argument.
void* asPointer(long value) {
    return reinterpret_cast<void*>(value);  // NOLINT(performance-no-int-to-ptr)
}

// Waits for the child to end, which must be with status 0. A traced child is
// let run on from each stop, and its peak memory read as it stops on its way
// out, when its image is still there to read.
rusage await(pid_t child, const Program& program, long* peakKib = nullptr) {
    int status = 0;
    rusage used{};
    bool tracingExit = false;
    for (;;) {
        if (::wait4(child, &status, 0, &used) != child) {
            fail(systemError("wait4"));
        }
        if (!WIFSTOPPED(status)) {
            break;
        }
        long passOn = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            const std::string path = "/proc/" + std::to_string(child) + "/status";
            *peakKib = procField(readFile(path), "VmHWM");
        } else if (WSTOPSIG(status) == SIGTRAP && !tracingExit) {
            constexpr long kOptions = PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
            ::ptrace(PTRACE_SETOPTIONS, child, nullptr, asPointer(kOptions));
            tracingExit = true;
        } else {
            passOn = WSTOPSIG(status);
        }
        ::ptrace(PTRACE_CONT, child, nullptr, asPointer(passOn));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(program.name + " did not exit with 0");
    }
    return used;
}

int openInput(const Script& script) {
    const int in = ::open(script.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        fail(systemError(script.input));
    }
    return in;
}

int openDevNull() {
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        fail(systemError("/dev/null"));
    }
    return out;
}

// Where the output goes, in the order of kSinkNames.
enum class Sink { PipePinned, PipeUnpinned, DevNull };
constexpr std::array kSinks{Sink::PipePinned, Sink::PipeUnpinned, Sink::DevNull};
constexpr std::array kSinkNames{"into a pipe, reader pinned", "into a pipe, reader unpinned",
                                "into /dev/null"};

struct Run {
    double wall = 0;
    double cpu = 0;
};

// One run of the program on the script, its output into the sink; a pipe's
// reader checks that every line came.
Run runOnce(const Program& program, const Script& script, Sink sink) {
    const int in = openInput(script);
    std::array<int, 2> ends{-1, -1};
    if (sink == Sink::DevNull) {
        ends[1] = openDevNull();
    } else if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        fail(systemError("pipe2"));
    }
    const bool pinned = sink != Sink::PipeUnpinned;
    if (pinned) {
        keepTo(kCores.writer);  // the child inherits it
    }
    Run run;
    long lines = -1;
    const double begin = now();
    const pid_t child = start(program, script.expected, in, ends[1], false);
    ::close(ends[1]);
    ::close(in);
    std::thread drain;
    if (ends[0] >= 0) {
        drain = std::thread([&lines, readEnd = ends[0], pinned] {
            if (pinned) {
                keepTo(kCores.reader);
            }
            lines = drainLines(readEnd);
        });
    }
    const rusage used = await(child, program);
    run.wall = now() - begin;
    if (drain.joinable()) {
        drain.join();
    }
    keepToAny();
    run.cpu = seconds(used.ru_utime) + seconds(used.ru_stime);
    if (lines >= 0 && lines != script.lines) {
        fail(program.name + " wrote " + std::to_string(lines) + " lines, not " +
             std::to_string(script.lines));
    }
    return run;
}

// Every program's runs, the programs alternated and the order turning each round.
std::vector<std::vector<Run>> timeAll(const std::vector<Program>& programs, const Script& script,
                                      Sink sink) {
    std::vector<std::vector<Run>> runs(programs.size());
    for (int round = 0; round < script.rounds; ++round) {
        for (std::size_t k = 0; k < programs.size(); ++k) {
            const std::size_t which = (k + static_cast<std::size_t>(round)) % programs.size();
            runs[which].push_back(runOnce(programs[which], script, sink));
        }
    }
    return runs;
}

long peakKib(const Program& program, const Script& script) {
    const int in = openInput(script);
    const int out = openDevNull();
    keepTo(kCores.writer);
    const pid_t child = start(program, script.expected, in, out, true);
    ::close(in);
    ::close(out);
    long peak = -1;
    await(child, program, &peak);
    keepToAny();
    return peak;
}

struct Idle {
    std::vector<double> rss;
    std::vector<double> pss;
    std::vector<double> privateDirty;
};

// A game given an input that stays open: once the last line of its main menu
// has come, it writes nothing more and reads, and its memory stands still
// until a choice comes.
void measureIdle(const Program& game, Idle& idle) {
    std::array<int, 2> input{};
    std::array<int, 2> output{};
    if (::pipe2(input.data(), O_CLOEXEC) != 0 || ::pipe2(output.data(), O_CLOEXEC) != 0) {
        fail(systemError("pipe2"));
    }
    const pid_t child = start(game, {}, input[0], output[1], false);
    ::close(input[0]);
    ::close(output[1]);
    const std::string menuEnd = std::string(mud::kMainMenu.back()) + '\n';
    std::string seen;
    std::array<char, 4096> buffer{};
    while (!seen.ends_with(menuEnd)) {
        const ssize_t got = ::read(output[0], buffer.data(), buffer.size());
        if (got <= 0) {
            fail(game.name + " ended before its main menu");
        }
        seen.append(buffer.data(), static_cast<std::size_t>(got));
    }
    const std::string rollup = readFile("/proc/" + std::to_string(child) + "/smaps_rollup");
    idle.rss.push_back(static_cast<double>(procField(rollup, "Rss")));
    idle.pss.push_back(static_cast<double>(procField(rollup, "Pss")));
    idle.privateDirty.push_back(static_cast<double>(procField(rollup, "Private_Dirty")));
    ::close(input[1]);  // end of input: the game says farewell
    drainLines(output[0]);
    await(child, game);
}

std::string format(const char* pattern, double value) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), pattern, value);
    return text.data();
}

// 1234567 as "1,234,567".
std::string grouped(long value) {
    std::string digits = std::to_string(value);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), 1, ',');
    }
    return digits;
}

void printRow(const std::string& figure, const std::vector<std::string>& cells) {
    std::printf("| %s |", figure.c_str());
    for (const std::string& cell : cells) {
        std::printf(" %s |", cell.c_str());
    }
    std::printf("\n");
}

// The median of each round's ratio to the floor's run of the same round.
double pairedRatio(const std::vector<double>& program, const std::vector<double>& floor) {
    std::vector<double> ratios(program.size());
    std::transform(program.begin(), program.end(), floor.begin(), ratios.begin(),
                   [](double mine, double floors) { return mine / floors; });
    return median(ratios);
}

std::vector<double> each(const std::vector<Run>& runs, double Run::*field) {
    std::vector<double> values(runs.size());
    std::transform(runs.begin(), runs.end(), values.begin(),
                   [field](const Run& run) { return run.*field; });
    return values;
}

// Rows of wall and CPU time, with each program's paired ratio to the floor
// (the last program), in seconds times `unit`.
void printTimings(const std::string& what, const std::vector<std::vector<Run>>& runs, double unit,
                  const char* unitName) {
    for (const auto& [name, field] : {std::pair{"wall", &Run::wall}, std::pair{"CPU", &Run::cpu}}) {
        const std::vector<double> floor = each(runs.back(), field);
        std::vector<std::string> cells;
        cells.reserve(runs.size());
        for (const auto& program : runs) {
            const std::vector<double> values = each(program, field);
            std::string cell = format("%.3f", median(values) * unit) + unitName;
            if (&program != &runs.back()) {
                cell += format(" (%.2f×)", pairedRatio(values, floor));
            }
            cells.push_back(cell);
        }
        printRow(what + ", " + name, cells);
    }
}

bool parseCount(const char* text, long& value) {
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    return error == std::errc{} && end == view.data() + view.size() && value >= 0;
}

[[noreturn]] void usageError() {
    std::fputs(
        "usage: mud_battle_bench_measure FLOOR NAME=GAME... -- (ROUNDS TURNS INPUT EXPECTED)...\n",
        stderr);
    std::exit(2);
}

// The games and the floor (last), and the scripts, from the command line.
void parseArguments(int argc, char** argv, std::vector<Program>& programs,
                    std::vector<Script>& scripts) {
    int at = 2;
    for (; at < argc && std::string_view(argv[at]) != "--"; ++at) {
        const std::string_view given(argv[at]);
        const auto equals = given.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            usageError();
        }
        programs.push_back(
            {std::string(given.substr(0, equals)), std::string(given.substr(equals + 1)), false});
    }
    if (programs.empty() || at + 1 >= argc || (argc - at - 1) % 4 != 0) {
        usageError();
    }
    programs.push_back({"floor", argv[1], true});
    for (++at; at < argc; at += 4) {
        long rounds = 0;
        Script script;
        if (!parseCount(argv[at], rounds) || rounds == 0 ||
            !parseCount(argv[at + 1], script.turns)) {
            usageError();
        }
        script.rounds = static_cast<int>(std::min(rounds, 100'000L));
        script.input = argv[at + 2];
        script.expected = argv[at + 3];
        const int expected = ::open(script.expected.c_str(), O_RDONLY | O_CLOEXEC);
        if (expected < 0) {
            fail(systemError(script.expected));
        }
        script.lines = drainLines(expected);  // read as it goes: it may be hundreds of MB
        if (script.lines == 0) {
            fail("no lines in " + script.expected);
        }
        scripts.push_back(script);
    }
}

// One script's figures: the runs by sink, then by program; each program's peak.
struct Measured {
    Script script;
    std::array<std::vector<std::vector<Run>>, kSinks.size()> timings;
    std::vector<long> peaks;
};

Measured measure(const std::vector<Program>& programs, const Script& script) {
    Measured measured{script, {}, {}};
    std::transform(kSinks.begin(), kSinks.end(), measured.timings.begin(),
                   [&](Sink sink) { return timeAll(programs, script, sink); });
    measured.peaks.resize(programs.size());
    std::transform(programs.begin(), programs.end(), measured.peaks.begin(),
                   [&](const Program& program) { return peakKib(program, script); });
    return measured;
}

std::string describe(const Script& script) {
    return (script.turns > 0 ? grouped(script.turns) + " turns, " : std::string("no fight, ")) +
           grouped(script.lines) + " lines, " + std::to_string(script.rounds) + " rounds";
}

void printMeasured(const Measured& measured) {
    const std::string name = describe(measured.script);
    // Milliseconds where even the floor's slowest sink takes less than a second.
    double slowest = 0;
    for (const auto& sink : measured.timings) {
        slowest = std::max(slowest, median(each(sink.back(), &Run::wall)));
    }
    for (std::size_t k = 0; k < kSinks.size(); ++k) {
        printTimings(name + ", " + kSinkNames.at(k), measured.timings[k], slowest < 1 ? 1e3 : 1,
                     slowest < 1 ? " ms" : " s");
    }
    std::vector<std::string> cells(measured.peaks.size());
    std::transform(measured.peaks.begin(), measured.peaks.end(), cells.begin(),
                   [](long peak) { return std::to_string(peak) + " KiB"; });
    printRow(name + ", peak memory (VmHWM)", cells);
}

constexpr int kIdleSamples = 5;

}  // namespace

int main(int argc, char** argv) {
    std::vector<Program> programs;
    std::vector<Script> scripts;
    parseArguments(argc, argv, programs, scripts);
    const std::size_t games = programs.size() - 1;

    std::vector<Measured> figures(scripts.size());
    std::transform(scripts.begin(), scripts.end(), figures.begin(),
                   [&](const Script& script) { return measure(programs, script); });
    std::vector<Idle> idle(games);
    for (int round = 0; round < kIdleSamples; ++round) {
        for (std::size_t k = 0; k < games; ++k) {
            const std::size_t which = (k + static_cast<std::size_t>(round)) % games;
            measureIdle(programs[which], idle[which]);
        }
    }

    std::printf("cores: writer %d, pinned reader %d\n\n", kCores.writer, kCores.reader);
    std::vector<std::string> header(programs.size());
    std::transform(programs.begin(), programs.end(), header.begin(),
                   [](const Program& program) { return program.name; });
    printRow("figure (medians; × the floor, paired by round)", header);
    printRow("---", std::vector<std::string>(programs.size(), "---"));
    for (const Measured& measured : figures) {
        printMeasured(measured);
    }
    std::vector<std::string> memory(games + 1);
    std::transform(idle.begin(), idle.end(), memory.begin(), [](const Idle& game) {
        return format("%.0f", median(game.rss)) + " / " + format("%.0f", median(game.pss)) + " / " +
               format("%.0f", median(game.privateDirty));
    });
    printRow("idle at the main menu: Rss / Pss / Private_Dirty, KiB", memory);
    return 0;
}
