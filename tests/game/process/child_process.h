// Runs the built game as a child process with its standard streams set up as a
// test needs them (pipes, closed, /dev/null, /dev/full or a file), feeds it
// input while collecting its output, and reports how it ended. Every wait is
// bounded: a child still running at the deadline is killed and reported so.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mud::process {

enum class Stream { Pipe, Closed, DevNull, DevFull, File };

struct Streams {
    Stream in = Stream::Pipe;
    Stream out = Stream::Pipe;
    std::string inputFile;  // for Stream::File on standard input
    // The game's end of a pipe in non-blocking mode, as another program may
    // leave it: a read or write that would wait fails with EAGAIN instead.
    bool nonBlockingInput = false;
    bool nonBlockingOutput = false;
    // The output pipe starts full of 'x', so that the game's first write finds
    // no room at all; the output then begins with those bytes.
    bool fillOutputFirst = false;
    // The game starts with SIGPIPE ignored, so a write without a reader fails
    // with EPIPE instead of ending it by the signal.
    bool ignoreBrokenPipe = false;
};

// How the child ended, and what it wrote.
struct Outcome {
    bool timedOut = false;
    bool exited = false;
    int exitStatus = -1;
    int signal = 0;  // the signal that ended it, or 0
    std::string out;
    std::string err;
    long peakMemoryKiB = 0;     // ru_maxrss
    bool inputAccepted = true;  // all input written before the child stopped reading
};

// The next piece of input, or an empty view once the input is complete.
using InputSource = std::function<std::string_view()>;

inline constexpr std::chrono::seconds kGuardTimeout{120};

class ChildProcess {
public:
    // Starts the game. `withFrozenClock` preloads the clock that gives one fixed
    // second for the whole run, so that every roll of the run is the same.
    explicit ChildProcess(const Streams& streams, bool withFrozenClock = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Collects output until `text` has been written or the child's output ends;
    // true if it was. Writes nothing.
    bool readUntil(std::string_view text);
    // Writes all of `text` to the child's input pipe while collecting output.
    void write(std::string_view text);
    // Feeds all of `input` (when given), closes the child's input unless
    // `keepInputOpen`, and collects everything until the child has ended.
    Outcome finish(const InputSource& input = {}, bool keepInputOpen = false);
    // Stops reading the child's output: its writes then find no reader.
    void closeOutputReader();
    // Waits, reading and writing nothing, until the child sits in poll(2)
    // (as /proc tells); false if it ends first or has not by the deadline.
    bool awaitPoll();

    [[nodiscard]] const std::string& outputSoFar() const { return outcome_.out; }

private:
    // What a call of pump waits for.
    struct Goal {
        std::string_view pending;  // input still to write
        bool untilEnded = false;   // the child ended and its output drained
        std::string_view until;    // this text in the output
    };

    void pump(Goal goal);
    [[nodiscard]] bool reached(const Goal& goal) const;
    void stopAtDeadline(Goal& goal);
    void waitForAnyStream(const Goal& goal);
    void writeSome(Goal& goal);
    void readAvailable();
    void reapIfEnded();
    [[nodiscard]] bool pastDeadline() const;

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    int errFromChild_ = -1;
    int pidFd_ = -1;
    bool ended_ = false;
    std::chrono::steady_clock::time_point deadline_;
    Outcome outcome_;
};

// One whole run: starts the game, feeds it `input` and returns how it ended.
Outcome run(const Streams& streams, std::string_view input, bool withFrozenClock = false);
Outcome run(const Streams& streams, const InputSource& input, bool withFrozenClock = false);

}  // namespace mud::process
