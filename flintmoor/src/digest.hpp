#pragma once
// MD5 and SHA-1 of bytes, for the names and keys the formats derive from them (not for security). Computed here
// rather than through a crypto library, whose set-up costs a small build more than the hashing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace flintmoor::digest {

using Md5 = std::array<std::uint8_t, 16>;
using Sha1 = std::array<std::uint8_t, 20>;

// A running MD5: bytes added in any pieces give the digest of them all.
class Md5Hasher {
public:
    void update(std::string_view bytes);
    Md5 finish();  // the hasher is spent afterwards

private:
    void block(const std::uint8_t* p);
    std::uint32_t state_[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    std::uint64_t length_ = 0;
    std::uint8_t pending_[64] = {};
    std::size_t pending_size_ = 0;
};

Md5 md5(std::string_view bytes);
Sha1 sha1(std::string_view bytes);

}  // namespace flintmoor::digest
