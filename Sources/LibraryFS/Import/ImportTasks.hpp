#pragma once
// Runs the tasks of one import step side by side: `work(i)` for every index, on the calling thread and on at most
// `width - 1` helpers posted to `workers` (the engine's pool). Tasks are taken in index order; which finishes first
// is open. Returns when every index has run; the first exception a task threw comes back then.
//
// The call never waits for a helper that hasn't begun: the calling thread takes indices itself, and a helper that
// starts after the last index was taken does nothing. So a pool whose workers are all busy (the caller may be one
// of them) can't hold the call up, and no thread is made for it. Without `workers` the caller runs every index.
#include <cstddef>
#include <functional>
#include <memory>

namespace tomery::catalog {
class Executor;
}

namespace tomery::libraryfs {

void runConcurrently(const std::shared_ptr<catalog::Executor>& workers, std::size_t count, std::size_t width,
                     const std::function<void(std::size_t)>& work);

// The width for work that keeps a processor or the disk busy (reading, hashing, decoding): one task per processor
// the process may run on.
std::size_t processorWidth();

}  // namespace tomery::libraryfs
