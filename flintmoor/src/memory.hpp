#pragma once
// The converter's use of the allocator (glibc's malloc), in one place: the setting taken at start and the one
// way free memory goes back to the system. Each exists for a figure it holds: a build's peak memory against the
// book's size.
#include <cstddef>
#include <string>

namespace flintmoor::memory {

// Called once, first thing in main.
void set_up();

// Hands the allocator's free pages back to the system, so that memory freed on the way stops counting towards
// the build's peak.
void give_back();

// Frees strings and, every few megabytes freed, gives the free pages back: a text assembled from many freed
// pieces then does not hold their memory as well (without it a 50 MB book's build peaks at about 2.3 times its
// size instead of 1.5).
class GiveBackEvery {
public:
    void free(std::string& text) {
        freed_ += text.capacity();
        std::string().swap(text);
        if (freed_ >= kStep) {
            give_back();
            freed_ = 0;
        }
    }

private:
    static constexpr std::size_t kStep = 2u << 20;
    std::size_t freed_ = 0;
};

}  // namespace flintmoor::memory
