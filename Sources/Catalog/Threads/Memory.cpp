#include "Catalog/Threads/Memory.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <malloc.h>

namespace tomery::catalog::memory {

namespace {

constexpr std::size_t growthBlock = std::size_t{8} << 20;

}  // namespace

void applyStartupSettings() {
    // Blocks of up to 16 MB come from the threads' heaps, and up to 64 MB free at a heap's top stays there. Both
    // are for growThisThreadsHeap: under glibc's own bounds (128 KB, raised as large blocks are freed) its blocks
    // would be mapped on their own and the room handed straight back, and opening 100,000 books then grows the
    // workers' heaps about 5,400 times (one mprotect each, holding the address space while the other readers fault
    // pages in) instead of 400 to 950.
    static_assert(growthBlock < 16 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

void growThisThreadsHeap(std::size_t room) {
    std::array<void* volatile, 16> taken{};  // volatile: the compiler may not drop the pair
    const std::size_t count = std::min(taken.size(), (room + growthBlock - 1) / growthBlock);
    for (std::size_t i = 0; i < count; ++i) taken[i] = std::malloc(growthBlock);
    for (std::size_t i = count; i-- > 0;) std::free(taken[i]);
}

void giveBackFreeMemory() { ::malloc_trim(0); }

}  // namespace tomery::catalog::memory
