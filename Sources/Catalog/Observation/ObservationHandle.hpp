/*
 * Owns one cancel callback and runs it at most once: moving hands it over, while cancel(),
 * destruction or being assigned over uses it up.
 */
#pragma once
// Keeps an observation alive while it is held; destroying it (or cancel()) ends it. Move-only.
#include <functional>
#include <utility>

namespace tomery::catalog {

class ObservationHandle {
public:
    ObservationHandle() = default;
    explicit ObservationHandle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    // A moved-from std::function has an unspecified value, so the exchange explicitly empties the
    // source.
    ObservationHandle(ObservationHandle&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    ObservationHandle& operator=(ObservationHandle&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    ObservationHandle(const ObservationHandle&) = delete;
    ObservationHandle& operator=(const ObservationHandle&) = delete;
    ~ObservationHandle() { cancel(); }

    void cancel() {
        // Emptied before the call, so a callback that re-enters cancel() finds nothing left to
        // run.
        if (auto cancel = std::exchange(cancel_, {})) cancel();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

}  // namespace tomery::catalog
