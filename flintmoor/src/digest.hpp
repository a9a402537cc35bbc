#pragma once
// MD5 and SHA-1 of bytes, for the names and keys the formats derive from them (not for security), through
// OpenSSL's digests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

struct evp_md_ctx_st;

namespace flintmoor::digest {

using Md5 = std::array<std::uint8_t, 16>;
using Sha1 = std::array<std::uint8_t, 20>;

// A running MD5: bytes added in any pieces give the digest of them all.
class Md5Hasher {
public:
    Md5Hasher();
    void update(std::string_view bytes);
    Md5 finish();  // the hasher is spent afterwards

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

Md5 md5(std::string_view bytes);
Sha1 sha1(std::string_view bytes);

}  // namespace flintmoor::digest
