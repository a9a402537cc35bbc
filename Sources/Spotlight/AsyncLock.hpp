#pragma once
// Mutual exclusion for whole passes and batches: withLock runs a body while holding the lock and hands it on to
// the waiters in the order they came (oldest first), also when the body fails. Not reentrant: no body takes the
// same lock again.
#include "Catalog/Database/FairMutex.hpp"

#include <mutex>
#include <utility>

namespace tomery::spotlight {

class AsyncLock {
public:
    template <class Body>
    decltype(auto) withLock(Body&& body) {
        std::lock_guard held(mutex_);
        return std::forward<Body>(body)();
    }

private:
    catalog::FairMutex mutex_;
};

}  // namespace tomery::spotlight
