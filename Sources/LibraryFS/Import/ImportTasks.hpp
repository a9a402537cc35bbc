#pragma once
// Runs the tasks of one import step side by side: `work(i)` for every index, on at most `width` threads that the
// call owns and joins before it returns. Tasks are started in index order; which finishes first is open.
#include <cstddef>
#include <functional>

namespace tomery::libraryfs {

void runConcurrently(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& work);

// The width for work that keeps a processor or the disk busy (reading, hashing, decoding): one thread per
// processor. More only adds threads that wait, each with a stack to map and unmap.
std::size_t processorWidth();

}  // namespace tomery::libraryfs
