/*
 * Keeps a per-thread flag that turns loops serial, and finds out how many threads the process can
 * have. Serial saves the flag's former value and puts it back, so an inner scope's end does not
 * cancel an outer one.
 */
#include "parallel.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace flintmoor::parallel {

namespace {
thread_local bool serial_here = false;
}  // namespace

Serial::Serial() : outer_(serial_here) { serial_here = true; }
Serial::~Serial() { serial_here = outer_; }

bool serial() { return serial_here; }

int threads_available(int want) {
    rlimit limit{};
    // Threads are started for a count only under a low, finite limit and not for root; otherwise
    // `want` is returned unchanged.
    if (want <= 1 || ::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || ::geteuid() == 0 ||
        limit.rlim_cur > 4096)
        return want;
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> started;
    started.reserve(static_cast<std::size_t>(want));
    try {
        while (static_cast<int>(started.size()) + 1 < want)
            started.emplace_back([&] {
                // Each thread waits until starting has ended, so the count is of threads alive
                // together.
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return go; });
            });
    } catch (const std::system_error&) {
    }
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    for (auto& t : started) t.join();
    return static_cast<int>(started.size()) + 1;
}

bool is_thread_start_failure(const std::exception& e) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&e))
        return system->code() == std::errc::resource_unavailable_try_again;
    return std::strstr(e.what(), "pthread_create") != nullptr;
}

}  // namespace flintmoor::parallel
