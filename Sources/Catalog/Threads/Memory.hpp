#pragma once
// The app's use of the allocator (glibc's malloc), in one place: the settings taken at start-up, the heap each
// worker takes room in as it starts, and the one way free memory goes back to the system. Each is there for a
// figure it holds.
#include <cstddef>

namespace tomery::catalog::memory {

// Called once, first thing in main, before any thread starts.
void applyStartupSettings();

// Takes `room` from this thread's heap and gives it back, so that the heap is grown once instead of a page at a
// time while the thread reads (pages never touched cost no memory). Kept only under applyStartupSettings().
void growThisThreadsHeap(std::size_t room);

// Hands the allocator's free pages back to the system. The workers' tidy calls it (a browsing session's footprint
// would otherwise climb pass by pass), and so does the query runner after a statement that held many bytes.
void giveBackFreeMemory();

}  // namespace tomery::catalog::memory
