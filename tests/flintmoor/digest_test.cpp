/*
 * Compares MD5 and SHA-1 digests with fixed hex strings, then with OpenSSL's results for the same
 * bytes. Both sides become lowercase hex first, so a failed assertion prints readable digests. The
 * generator's seed is fixed, so a failure repeats with the same data and piece sizes.
 */
#include "digest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <random>
#include <string>

using namespace flintmoor;

namespace {

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : d) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

std::string reference(const EVP_MD* md, const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The call stores the digest's length in len, so the loop prints 16 bytes for MD5 and 20 for
    // SHA-1, not the whole buffer.
    EVP_Digest(s.data(), s.size(), d, &len, md, nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
}

}  // namespace

// The published test vectors (RFC 1321, FIPS 180), around the padding's edges too.
TEST(Digest, KnownVectors) {
    EXPECT_EQ(hex(digest::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(digest::md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(digest::md5("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
              "57edf4a22be3c955ac49da2e2107b67a");
    EXPECT_EQ(hex(digest::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex(digest::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // These 56 bytes plus the 0x80 marker and the 8-byte length make 65, so the padding spills
    // into a second 64-byte block.
    EXPECT_EQ(hex(digest::sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(hex(digest::sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Every length through a few blocks, and a running MD5 fed in uneven pieces, agree with another implementation.
TEST(Digest, AgreesWithAnotherImplementationAtEveryLength) {
    std::mt19937 rng(11);
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(rng()));
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const std::string s = data.substr(0, n);
        ASSERT_EQ(hex(digest::md5(s)), reference(EVP_md5(), s)) << n;
        ASSERT_EQ(hex(digest::sha1(s)), reference(EVP_sha1(), s)) << n;
        digest::Md5Hasher running;
        for (std::size_t at = 0; at < n;) {
            // Pieces are 1 to 70 bytes, cut to what remains, so updates can end inside a 64-byte
            // block or cross its edge. With n = 0, finish() runs without an update.
            const std::size_t piece = std::min<std::size_t>(n - at, 1 + rng() % 70);
            running.update(std::string_view(s).substr(at, piece));
            at += piece;
        }
        ASSERT_EQ(hex(running.finish()), reference(EVP_md5(), s)) << n;
    }
}
