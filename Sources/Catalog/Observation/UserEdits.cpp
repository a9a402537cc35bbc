/*
 * A mutex guards the counter, so reads and bumps may come from different threads.
 */
#include "Catalog/Observation/UserEdits.hpp"

namespace tomery::catalog {

std::uint64_t UserEdits::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void UserEdits::bump() {
    std::lock_guard lock(mutex_);
    ++generation_;
}

}  // namespace tomery::catalog
