#pragma once
#include <functional>

namespace tomery::catalog {

// Runs work somewhere else, later, in the order it was posted. The app gives one that posts to the GUI thread;
// tests give a ManualExecutor that they drain by hand.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> work) = 0;
};

}  // namespace tomery::catalog
