#pragma once
#include "Catalog/Threads/Executor.hpp"

#include <functional>
#include <memory>

namespace tomery::catalog {

// The scheduler of an observed query: the first value is fetched off the caller's thread like every later one,
// and every result is delivered asynchronously on the main executor, in submission order. All schedulers on the
// same main executor are equal (the app has one).
class OffMainScheduler {
public:
    explicit OffMainScheduler(std::shared_ptr<Executor> main) : main_(std::move(main)) {}

    // Must the first value be fetched and delivered during the call that starts observation? Never.
    bool immediateInitialValue() const { return false; }
    // Hands the delivery to the main executor; it runs there later.
    void schedule(std::function<void()> delivery) const { main_->post(std::move(delivery)); }

    const std::shared_ptr<Executor>& executor() const { return main_; }
    bool operator==(const OffMainScheduler& other) const { return main_ == other.main_; }

private:
    std::shared_ptr<Executor> main_;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::OffMainScheduler> {
    std::size_t operator()(const tomery::catalog::OffMainScheduler& s) const noexcept {
        return std::hash<const void*>{}(s.executor().get());
    }
};
