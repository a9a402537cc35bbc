#include "Catalog/Threads/Memory.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <thread>

using namespace tomery::catalog;

// A worker grows its heap once as it starts, and the heap keeps that room as free memory for the worker's reads:
// under the start-up settings the blocks it takes come from the thread's heap, and are not trimmed away when freed.
TEST(Memory, AThreadsHeapKeepsTheRoomItWasGrownBy) {
    memory::applyStartupSettings();
    constexpr std::size_t room = std::size_t{48} << 20;
    std::size_t grown = 0, freeInHeaps = 0;
    std::thread([&] {
        const auto before = ::mallinfo2();
        memory::growThisThreadsHeap(room);
        const auto after = ::mallinfo2();
        grown = after.arena - before.arena;
        freeInHeaps = after.fordblks - before.fordblks;
    }).join();
    EXPECT_GE(grown, room);
    EXPECT_GE(freeInHeaps, room);
}
