#pragma once
// Loops over indices that run on the thread pool, or one index after the other on the calling thread while a
// Serial scope is open there: a small book is built before the pool would have started its threads.
#include <tbb/parallel_for.h>

namespace flintmoor::parallel {

// While one lives, the loops below that this thread runs are serial, and start no thread pool.
class Serial {
public:
    Serial();
    ~Serial();
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

private:
    bool outer_;
};

// Whether a Serial scope is open on this thread.
bool serial();

template <typename Index, typename F>
void for_each(Index first, Index last, const F& f) {
    if (serial()) {
        for (Index i = first; i < last; ++i) f(i);
        return;
    }
    tbb::parallel_for(first, last, f);
}

}  // namespace flintmoor::parallel
