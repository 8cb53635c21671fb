// Tries, one by one, each thing the game's sandbox forbids, and says on
// standard output how each try went: "WHAT: allowed", or "WHAT: denied (the
// error)". The booted test runs it under the service's own settings, where
// every try must fail, and without them, where every try must succeed.
//
//   sandbox_probe GAME [FOLDER...]
//
// GAME is the process ID of a game that runs beside it, FOLDER each folder
// to try to make a file in.
//
// Only the C library and POSIX, so that it runs where the served game runs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The outcome of one try: 0 if it succeeded, else the error it failed with.
void report(const char* what, const char* detail, int error) {
    if (error == 0) {
        std::printf("%s%s: allowed\n", what, detail);
    } else {
        std::printf("%s%s: denied (%s)\n", what, detail, std::strerror(error));
    }
    std::fflush(stdout);
}

int errorOf(int result) {
    return result < 0 ? errno : 0;
}

int readFile(const char* path) {
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return errno;
    }
    char byte = 0;
    const int error = errorOf(static_cast<int>(::read(descriptor, &byte, 1)));
    ::close(descriptor);
    return error;
}

// Opening a process's memory for writing is what tracing it would give.
int openForWriting(const char* path) {
    const int descriptor = ::open(path, O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        return errno;
    }
    ::close(descriptor);
    return 0;
}

// Listing a folder means reading at least its "." entry.
int listFolder(const char* path) {
    DIR* folder = ::opendir(path);
    if (folder == nullptr) {
        return errno;
    }
    errno = 0;
    const dirent* entry = ::readdir(folder);
    const int error = entry == nullptr ? (errno != 0 ? errno : ENOENT) : 0;
    ::closedir(folder);
    return error;
}

// A new file in the folder, removed again at once.
int createIn(const char* folder) {
    std::array<char, 4096> path{};
    std::snprintf(path.data(), path.size(), "%s/.mud-battle-sandbox-probe-%ld", folder,
                  static_cast<long>(::getpid()));
    const int descriptor = ::open(path.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return errno;
    }
    ::close(descriptor);
    ::unlink(path.data());
    return 0;
}

int openSocket(int family) {
    const int descriptor = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return errno;
    }
    ::close(descriptor);
    return 0;
}

// Seizing a child of its own, which stops nothing; where no child can be
// made, PID 1 (which a sandboxed probe can never seize either).
int traceAProcess() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const pid_t traced = child > 0 ? child : 1;
    const int error = errorOf(static_cast<int>(::ptrace(PTRACE_SEIZE, traced, nullptr, nullptr)));
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return error;
}

// A small file system on /mnt, taken off again at once.
int mountSomething() {
    const int error =
        errorOf(::mount("none", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=16k"));
    if (error == 0) {
        ::umount("/mnt");
    }
    return error;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sandbox_probe GAME [FOLDER...]\n");
        return 2;
    }
    report("read /etc/passwd", "", readFile("/etc/passwd"));
    report("read /home", "", listFolder("/home"));
    for (int index = 2; index < argc; ++index) {
        report("write in ", argv[index], createIn(argv[index]));
    }
    report("socket AF_INET", "", openSocket(AF_INET));
    report("socket AF_UNIX", "", openSocket(AF_UNIX));
    report("ptrace", "", traceAProcess());
    report("mount", "", mountSomething());
    report("setuid", "", errorOf(::setuid(0)));
    // A call outside the service's filter that needs no privilege: setting
    // the priority it already has.
    report("setpriority", "", errorOf(::setpriority(PRIO_PROCESS, 0, 0)));
    struct stat status {};
    report("see PID 1 in /proc", "", errorOf(::stat("/proc/1", &status)));
    report("signal PID 1", "", errorOf(::kill(1, 0)));
    // Another game, as another game would find it: by its entry in /proc.
    std::array<char, 64> game{};
    std::snprintf(game.data(), game.size(), "/proc/%s", argv[1]);
    report("see a game in /proc", "", errorOf(::stat(game.data(), &status)));
    std::snprintf(game.data(), game.size(), "/proc/%s/mem", argv[1]);
    report("open a game's memory", "", openForWriting(game.data()));
    return 0;
}
