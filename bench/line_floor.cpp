// The floor of the flush-per-line contract: writes the bytes of a file to
// standard output with one write per line, and does nothing else. No program
// that flushes every line on its own can write the same lines with less.
//
// The file is mapped rather than read, so its bytes go to the kernel without a
// copy of ours, and the pages already written are dropped as it goes, so that
// the peak memory stays that of a small program however long the file is.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kDropEvery = std::size_t{1} << 16;

bool writeWhole(const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: mud_battle_bench_floor FILE\n", stderr);
        return 2;
    }
    const int file = ::open(argv[1], O_RDONLY);
    struct stat status {};
    if (file < 0 || ::fstat(file, &status) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size == 0) {
        return 0;
    }
    void* const mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
    if (mapping == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    ::madvise(mapping, size, MADV_SEQUENTIAL);
    const char* const begin = static_cast<const char*>(mapping);
    const char* const end = begin + size;
    const char* dropped = begin;
    for (const char* line = begin; line < end;) {
        const void* const newline = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
        const char* const next = newline != nullptr ? static_cast<const char*>(newline) + 1 : end;
        if (!writeWhole(line, static_cast<std::size_t>(next - line))) {
            return 1;
        }
        line = next;
        if (static_cast<std::size_t>(line - dropped) >= 2 * kDropEvery) {
            // Only whole pages behind the last line written, well clear of it.
            ::madvise(const_cast<char*>(dropped), kDropEvery, MADV_DONTNEED);
            dropped += kDropEvery;
        }
    }
    return 0;
}
