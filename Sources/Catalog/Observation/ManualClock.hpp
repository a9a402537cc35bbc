#pragma once
// A clock that moves only when told: advance() sets the time forward and runs the delayed work that fell due, in
// the order of due time (then of scheduling), on the calling thread.
#include "Catalog/Observation/Clock.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace tomery::catalog {

class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1000) : now_(start) {}

    double now() const override;
    void after(double seconds, std::function<void()> work) override;

    // Moves the time forward by `seconds`, running every item due on the way at its own time; answers how many ran.
    int advance(double seconds);
    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;
    double now_;
    std::uint64_t sequence_ = 0;
    std::multimap<std::pair<double, std::uint64_t>, std::function<void()>> due_;
};

}  // namespace tomery::catalog
