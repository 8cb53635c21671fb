// The console's descriptors themselves, in a child process whose standard
// input and output are pipes and whose every system call a timer keeps
// interrupting: a signal with a handler and without SA_RESTART makes a blocked
// read, write or poll fail with EINTR, and a large write to a pipe return
// short. The game itself installs no handler, so only this shows that those
// are ridden out. The child echoes its input through readInput and
// writeOutput; whatever the interruptions, every byte comes back in order.
#include "console/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/case_name.h"

namespace mud {
namespace {

constexpr std::size_t kEchoed = 4U << 20U;

volatile std::sig_atomic_t interruptions = 0;

void countInterruption(int /*signal*/) {
    interruptions = interruptions + 1;
}

// In the child: a timer that interrupts it every 100 microseconds.
void interruptOften() {
    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked calls fail with EINTR
    sigaction(SIGALRM, &action, nullptr);
    const itimerval every{{0, 100}, {0, 100}};
    setitimer(ITIMER_REAL, &every, nullptr);
}

[[noreturn]] void echo(int in, int out) {
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    interruptOften();
    for (auto piece = readInput(); !piece.empty(); piece = readInput()) {
        writeOutput(piece);
    }
    _exit(0);
}

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe makePipe() {
    std::array<int, 2> ends{};
    EXPECT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
    return {ends[0], ends[1]};
}

void addFlags(int fd, int flags) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | flags);
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    }
    return bytes;
}

struct EchoCase {
    const char* name;
    bool nonBlocking;  // the child's ends of both pipes
};

constexpr std::array<EchoCase, 2> kEchoCases{{
    {"BlockingPipes", false},
    {"NonBlockingPipes", true},
}};

class InterruptedDescriptors : public ::testing::TestWithParam<EchoCase> {};

TEST_P(InterruptedDescriptors, EchoEveryByteInOrder) {
    const Pipe input = makePipe();
    const Pipe output = makePipe();
    if (GetParam().nonBlocking) {
        addFlags(input.read, O_NONBLOCK);
        addFlags(output.write, O_NONBLOCK);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's ends, closed here so that the child's input can end.
        close(input.write);
        close(output.read);
        echo(input.read, output.write);
    }
    close(input.read);
    close(output.write);
    int toChild = input.write;
    int fromChild = output.read;
    addFlags(toChild, O_NONBLOCK);
    addFlags(fromChild, O_NONBLOCK);

    // Small pieces each way, so that the child keeps finding its input empty
    // and its output full, and waits in every call the timer can interrupt.
    const std::string sent = pattern(kEchoed);
    std::string_view pending = sent;
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fromChild >= 0 && std::chrono::steady_clock::now() < deadline) {
        std::array<pollfd, 2> watched{{{fromChild, POLLIN, 0}, {toChild, POLLOUT, 0}}};
        poll(watched.data(), toChild >= 0 ? 2 : 1, 1000);
        if (toChild >= 0) {
            const auto written =
                write(toChild, pending.data(), std::min<std::size_t>(pending.size(), 1000));
            if (written > 0) {
                pending.remove_prefix(static_cast<std::size_t>(written));
            }
            if (pending.empty()) {
                close(toChild);
                toChild = -1;
            }
        }
        std::array<char, 1500> buffer{};
        const auto got = read(fromChild, buffer.data(), buffer.size());
        if (got > 0) {
            received.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            close(fromChild);
            fromChild = -1;
        }
    }
    if (fromChild >= 0) {
        kill(child, SIGKILL);
        close(fromChild);
    }
    if (toChild >= 0) {
        close(toChild);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(received.size(), sent.size()) << "still to send: " << pending.size();
    EXPECT_TRUE(received == sent) << "the echo differs from what was sent";
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptedDescriptors, ::testing::ValuesIn(kEchoCases),
                         mud::testing::CaseName{});

}  // namespace
}  // namespace mud
