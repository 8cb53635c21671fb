// Starting the game as a child process and talking to it through its streams.
#include "game/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace mud::process {
namespace {

// A test runner may start the tests with a standard stream closed; a pipe
// created then would take its number and be mixed up with it in the child.
void makeStandardStreamsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            const int opened = open("/dev/null", O_RDWR);
            if (opened != fd) {
                throw std::runtime_error("cannot open a standard stream of the test");
            }
        }
    }
}

void prepareTestProcess() {
    static const bool prepared = [] {
        makeStandardStreamsOpen();
        // The test writes to a child that may be gone: that is an outcome to
        // report, not a reason for the test to die.
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    static_cast<void>(prepared);
}

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe makePipe() {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    return {ends[0], ends[1]};
}

void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes 'x' into the pipe until it holds no more, leaving its mode as it was.
void fillUp(int writeEnd) {
    const int mode = fcntl(writeEnd, F_GETFL);
    fcntl(writeEnd, F_SETFL, mode | O_NONBLOCK);
    const std::array<char, 4096> filler = [] {
        std::array<char, 4096> bytes{};
        bytes.fill('x');
        return bytes;
    }();
    for (std::size_t size = filler.size(); size > 0;) {
        if (::write(writeEnd, filler.data(), size) < 0) {
            size /= 2;  // the last bytes of room take smaller pieces
        }
    }
    fcntl(writeEnd, F_SETFL, mode);
}

int openFor(Stream stream, const std::string& file, int flags) {
    switch (stream) {
        case Stream::DevNull:
            return open("/dev/null", flags | O_CLOEXEC);
        case Stream::DevFull:
            return open("/dev/full", flags | O_CLOEXEC);
        case Stream::File:
            return open(file.c_str(), flags | O_CLOEXEC);
        case Stream::Pipe:
        case Stream::Closed:
            break;
    }
    return -1;
}

void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

int remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

}  // namespace

namespace {

// The test's environment for the game, with the frozen clock preloaded or
// with nothing preloaded at all.
std::vector<std::string> environmentFor(bool withFrozenClock) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!std::string_view(*variable).starts_with("LD_PRELOAD=")) {
            environment.emplace_back(*variable);
        }
    }
    if (withFrozenClock) {
        environment.push_back(std::string("LD_PRELOAD=") + MUD_BATTLE_FROZEN_CLOCK);
    }
    return environment;
}

// In the child after the fork: puts the descriptors in place (-1 closes the
// stream) and starts the game.
[[noreturn]] void becomeTheGame(int in, int out, int err, bool ignoreBrokenPipe, char** envp) {
    // As a shell starts a program, or as one that ignores SIGPIPE starts it.
    std::signal(SIGPIPE, ignoreBrokenPipe ? SIG_IGN : SIG_DFL);
    for (const auto& [from, to] : {std::pair{in, STDIN_FILENO}, std::pair{out, STDOUT_FILENO},
                                   std::pair{err, STDERR_FILENO}}) {
        if (from >= 0) {
            dup2(from, to);
        } else {
            close(to);
        }
    }
    std::array<char*, 2> argv{const_cast<char*>(MUD_BATTLE_EXECUTABLE), nullptr};
    execve(MUD_BATTLE_EXECUTABLE, argv.data(), envp);
    _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const Streams& streams, bool withFrozenClock) {
    prepareTestProcess();
    deadline_ = std::chrono::steady_clock::now() + kGuardTimeout;

    const Pipe input = streams.in == Stream::Pipe ? makePipe() : Pipe{};
    const Pipe output = streams.out == Stream::Pipe ? makePipe() : Pipe{};
    const Pipe errors = makePipe();
    const int inputFd =
        streams.in == Stream::Pipe ? input.read : openFor(streams.in, streams.inputFile, O_RDONLY);
    const int outputFd =
        streams.out == Stream::Pipe ? output.write : openFor(streams.out, {}, O_WRONLY);
    const auto opens = [](Stream stream) {
        return stream != Stream::Pipe && stream != Stream::Closed;
    };
    if ((opens(streams.in) && inputFd < 0) || (opens(streams.out) && outputFd < 0)) {
        throw std::runtime_error("cannot open a stream for the game");
    }

    if (streams.nonBlockingInput && streams.in == Stream::Pipe) {
        setNonBlocking(input.read);
    }
    if (streams.nonBlockingOutput && streams.out == Stream::Pipe) {
        setNonBlocking(output.write);
    }
    if (streams.fillOutputFirst && streams.out == Stream::Pipe) {
        fillUp(output.write);
    }

    // Everything the child needs is made before the fork: after it, the child
    // only moves descriptors and starts the game.
    std::vector<std::string> environment = environmentFor(withFrozenClock);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    std::transform(environment.begin(), environment.end(), std::back_inserter(envp),
                   [](std::string& variable) { return variable.data(); });
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        becomeTheGame(inputFd, outputFd, errors.write, streams.ignoreBrokenPipe, envp.data());
    }

    for (const int fd : {inputFd, outputFd, errors.write}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    toChild_ = input.write;
    fromChild_ = output.read;
    errFromChild_ = errors.read;
    for (const int fd : {toChild_, fromChild_, errFromChild_}) {
        if (fd >= 0) {
            setNonBlocking(fd);
        }
    }
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
    if (!ended_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int* fd : {&toChild_, &fromChild_, &errFromChild_, &pidFd_}) {
        closeFd(*fd);
    }
}

bool ChildProcess::pastDeadline() const {
    return std::chrono::steady_clock::now() >= deadline_;
}

void ChildProcess::closeOutputReader() {
    closeFd(fromChild_);
}

// /proc/PID/syscall begins with the number of the system call the process is
// blocked in.
bool ChildProcess::awaitPoll() {
    const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    const auto polling = [](long call) {
#ifdef SYS_poll
        if (call == SYS_poll) {
            return true;
        }
#endif
        return call == SYS_ppoll;
    };
    while (!pastDeadline()) {
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == pid_) {
            return false;  // it ended instead, left for reapIfEnded to collect
        }
        std::array<char, 64> text{};
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const auto got = file >= 0 ? ::read(file, text.data(), text.size() - 1) : -1;
        if (file >= 0) {
            close(file);
        }
        if (got > 0 && polling(std::strtol(text.data(), nullptr, 10))) {
            return true;
        }
        if (got < 0) {
            return false;  // gone, or /proc cannot tell
        }
        usleep(1000);
    }
    return false;
}

// Moves data both ways until the goal is met.
void ChildProcess::pump(Goal goal) {
    while (true) {
        if (!goal.pending.empty() && toChild_ < 0) {
            outcome_.inputAccepted = false;
            goal.pending = {};
        }
        if (reached(goal)) {
            return;
        }
        stopAtDeadline(goal);
        waitForAnyStream(goal);
        writeSome(goal);
        readAvailable();
        reapIfEnded();
    }
}

bool ChildProcess::reached(const Goal& goal) const {
    if (!goal.until.empty()) {
        return outcome_.out.find(goal.until) != std::string::npos || fromChild_ < 0;
    }
    if (goal.untilEnded) {
        return ended_ && fromChild_ < 0 && errFromChild_ < 0;
    }
    return goal.pending.empty();
}

// A child still running at the deadline is killed, and whatever the goal was,
// only its end is waited for.
void ChildProcess::stopAtDeadline(Goal& goal) {
    if (!pastDeadline()) {
        return;
    }
    outcome_.timedOut = true;
    kill(pid_, SIGKILL);
    for (int* fd : {&toChild_, &fromChild_, &errFromChild_}) {
        closeFd(*fd);
    }
    goal = Goal{{}, true, {}};
}

void ChildProcess::waitForAnyStream(const Goal& goal) {
    std::vector<pollfd> watched;
    if (!goal.pending.empty() && toChild_ >= 0) {
        watched.push_back({toChild_, POLLOUT, 0});
    }
    for (const int fd : {fromChild_, errFromChild_}) {
        if (fd >= 0) {
            watched.push_back({fd, POLLIN, 0});
        }
    }
    if (!ended_ && pidFd_ >= 0) {
        watched.push_back({pidFd_, POLLIN, 0});
    }
    // Without a process descriptor, the child's end is looked for often.
    const int wait = pidFd_ >= 0 || ended_ ? remainingMilliseconds(deadline_) : 10;
    poll(watched.data(), watched.size(), wait);
}

// A child that stopped reading refuses the rest of its input.
void ChildProcess::writeSome(Goal& goal) {
    if (goal.pending.empty() || toChild_ < 0) {
        return;
    }
    const auto written =
        ::write(toChild_, goal.pending.data(), std::min<std::size_t>(goal.pending.size(), 65536));
    if (written > 0) {
        goal.pending.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EPIPE) {
        outcome_.inputAccepted = false;
        goal.pending = {};
        closeFd(toChild_);
    }
}

void ChildProcess::readAvailable() {
    std::array<char, 65536> buffer{};
    for (auto [fd, text] :
         {std::pair{&fromChild_, &outcome_.out}, std::pair{&errFromChild_, &outcome_.err}}) {
        if (*fd < 0) {
            continue;
        }
        const auto got = read(*fd, buffer.data(), buffer.size());
        if (got > 0) {
            text->append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EAGAIN) {
            closeFd(*fd);
        }
    }
}

void ChildProcess::reapIfEnded() {
    if (ended_) {
        return;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
        ended_ = true;
        outcome_.exited = WIFEXITED(status);
        outcome_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        outcome_.peakMemoryKiB = usage.ru_maxrss;
    }
}

bool ChildProcess::readUntil(std::string_view text) {
    pump(Goal{{}, false, text});
    return outcome_.out.find(text) != std::string::npos;
}

void ChildProcess::write(std::string_view text) {
    pump(Goal{text, false, {}});
}

Outcome ChildProcess::finish(const InputSource& input, bool keepInputOpen) {
    if (input) {
        for (auto piece = input(); !piece.empty() && !outcome_.timedOut; piece = input()) {
            pump(Goal{piece, false, {}});
        }
    }
    if (!keepInputOpen) {
        closeFd(toChild_);
    }
    pump(Goal{{}, true, {}});
    return outcome_;
}

Outcome run(const Streams& streams, const InputSource& input, bool withFrozenClock) {
    ChildProcess child(streams, withFrozenClock);
    return child.finish(input);
}

Outcome run(const Streams& streams, std::string_view input, bool withFrozenClock) {
    bool given = false;
    return run(
        streams,
        [&]() -> std::string_view {
            if (given) {
                return {};
            }
            given = true;
            return input;
        },
        withFrozenClock);
}

}  // namespace mud::process
