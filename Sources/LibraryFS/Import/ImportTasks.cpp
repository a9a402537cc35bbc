#include "LibraryFS/Import/ImportTasks.hpp"

#include "Catalog/Threads/Executor.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tomery::libraryfs {

namespace {

// Shared by the caller and its helpers; a helper that runs (or is dropped) after the call returned finds no index
// left and never reaches `work`.
struct Run {
    std::atomic<std::size_t> next{0};
    std::size_t count = 0;
    const std::function<void(std::size_t)>* work = nullptr;
    std::mutex mutex;
    std::condition_variable done;
    std::size_t finished = 0;  // indices taken and run (or thrown from)
    std::exception_ptr error;

    void drain() {
        std::size_t ran = 0;
        std::exception_ptr thrown;
        for (std::size_t i = next++; i < count; i = next++) {
            ++ran;
            try {
                (*work)(i);
            } catch (...) {
                if (!thrown) thrown = std::current_exception();
            }
        }
        if (ran == 0) return;
        std::lock_guard lock(mutex);
        if (thrown && !error) error = thrown;
        finished += ran;
        if (finished == count) done.notify_all();
    }
};

}  // namespace

void runConcurrently(const std::shared_ptr<catalog::Executor>& workers, std::size_t count, std::size_t width,
                     const std::function<void(std::size_t)>& work) {
    if (count == 0) return;
    width = std::clamp<std::size_t>(width, 1, count);
    if (!workers || width == 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    auto run = std::make_shared<Run>();
    run->count = count;
    run->work = &work;
    for (std::size_t helper = 1; helper < width; ++helper) workers->post([run] { run->drain(); });
    run->drain();
    std::unique_lock lock(run->mutex);
    run->done.wait(lock, [&] { return run->finished == run->count; });
    if (run->error) std::rethrow_exception(run->error);
}

std::size_t processorWidth() {
    // The processors this process may run on (a container's or `taskset`'s share), not all the machine has: more
    // tasks than that only take turns on them.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tomery::libraryfs
