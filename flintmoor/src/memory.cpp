#include "memory.hpp"

#include <malloc.h>

namespace flintmoor::memory {

void set_up() {
    // Buffers of a megabyte or more (pictures, a drawing's parsed paths) are mapped on their own and given back
    // when freed. Left to itself, the allocator raises this bound to the size of each large buffer freed, and the
    // next ones then stay in the freeing thread's heap: four picture threads held four pictures' worth besides.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void give_back() { ::malloc_trim(0); }

}  // namespace flintmoor::memory
