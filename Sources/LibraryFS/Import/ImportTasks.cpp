#include "LibraryFS/Import/ImportTasks.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tomery::libraryfs {

void runConcurrently(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& work) {
    if (count == 0) return;
    width = std::clamp<std::size_t>(width, 1, count);
    if (width == 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::jthread> threads;
    threads.reserve(width - 1);
    for (std::size_t t = 1; t < width; ++t) threads.emplace_back(drain);
    drain();
}  // the threads join here

std::size_t processorWidth() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace tomery::libraryfs
