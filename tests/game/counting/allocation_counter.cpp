// Counts the heap allocations of the program it is preloaded into (LD_PRELOAD)
// and, as that program ends, writes "ALLOCATIONS BYTES" to the file named by
// MUD_BATTLE_ALLOCATIONS_REPORT. It stands in for the C library's allocation
// functions, which operator new calls too, and hands each request on to the C
// library's own allocator under its internal name.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

// glibc's allocator under the names it keeps for those who replace malloc.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

std::atomic<unsigned long> allocations{0};
std::atomic<unsigned long> bytesAllocated{0};

void noteAllocation(std::size_t bytes) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    bytesAllocated.fetch_add(bytes, std::memory_order_relaxed);
}

// Writes the report as the program ends, with nothing that allocates.
struct Report {
    Report() = default;
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
    Report(Report&&) = delete;
    Report& operator=(Report&&) = delete;
    ~Report() {
        const char* const path = std::getenv("MUD_BATTLE_ALLOCATIONS_REPORT");
        if (path == nullptr) {
            return;
        }
        std::array<char, 64> line{};
        const int size = std::snprintf(line.data(), line.size(), "%lu %lu\n", allocations.load(),
                                       bytesAllocated.load());
        const int file = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file >= 0 && size > 0) {
            [[maybe_unused]] const auto written =
                ::write(file, line.data(), static_cast<std::size_t>(size));
            ::close(file);
        }
    }
};

const Report report;

}  // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

void* malloc(std::size_t size) noexcept {
    noteAllocation(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t items, std::size_t size) noexcept {
    noteAllocation(items * size);
    return __libc_calloc(items, size);
}

void* realloc(void* block, std::size_t size) noexcept {
    noteAllocation(size);
    return __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    noteAllocation(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    noteAllocation(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
    noteAllocation(size);
    void* const aligned = __libc_memalign(alignment, size);
    if (aligned == nullptr) {
        return ENOMEM;
    }
    *block = aligned;
    return 0;
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
