#pragma once
// The library's counter of user edits: a generation that only grows. Writes made for a user's action raise it
// before they commit; the quiet scheduler delivers at once when it moved since its last delivery.
#include <cstdint>
#include <mutex>

namespace tomery::catalog {

class UserEdits {
public:
    std::uint64_t generation() const;
    // Adds one; never held across a database call.
    void bump();

private:
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
};

}  // namespace tomery::catalog
