#include "memory.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Free bytes the allocator keeps in its heaps, all threads' together.
std::size_t kept_free() { return ::mallinfo2().fordblks; }

}  // namespace

// Pictures of a megabyte or more go back to the system when freed, also after the allocator has seen many of
// them: left to itself it raises its mapping bound to the largest buffer freed, and a picture thread's heap then
// keeps a picture's worth once it is done with it.
TEST(Memory, LargeBuffersGoBackWhenFreedOnAnyThread) {
    flintmoor::memory::set_up();
    std::size_t kept = 0;
    std::thread([&kept] {
        const std::size_t before = kept_free();
        for (const std::size_t size : {std::size_t{1} << 20, std::size_t{2} << 20, std::size_t{3} << 20,
                                       std::size_t{2} << 20, std::size_t{1} << 20}) {
            void* volatile block = std::malloc(size);
            ASSERT_NE(block, nullptr);
            std::memset(block, 1, size);
            std::free(block);
        }
        const std::size_t after = kept_free();
        kept = after > before ? after - before : 0;
    }).join();
    EXPECT_LT(kept, std::size_t{512} << 10);
}
