#pragma once
// Loops over indices that run on the thread pool, or one index after the other on the calling thread while a
// Serial scope is open there: a small book is built before the pool would have started its threads.
#include <tbb/parallel_for.h>

#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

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

// `f` on a thread of its own, joined when the result goes; run here, before returning, when no thread can be
// started (a process or thread limit).
template <typename F>
std::jthread beside(F&& f) {
    auto task = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    try {
        return std::jthread([task] { (*task)(); });
    } catch (const std::system_error&) {
        (*task)();
        return {};
    }
}

// How many threads, the calling one among them, this process can have at once, up to `want`: fewer where a limit
// on processes applies and has little room left (then found by starting them), else `want`.
int threads_available(int want);

// Whether an exception says a thread could not be started.
bool is_thread_start_failure(const std::exception& e);

}  // namespace flintmoor::parallel
