/*
 * Packs a text chunk into four kinds of token and unpacks it again. At each position compress
 * first enters the earlier positions into hash chains, then tries a back-reference, a space joined
 * with the next byte, a plain byte and a counted literal run, in that order. decompress tells the
 * kinds apart by the value of the first byte, so both functions must agree on those ranges. No
 * state survives a call, so a chunk refers only to its own text.
 */
#include "mobi/palmdoc.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace flintmoor::palmdoc {

namespace {

// A two-byte reference holds 11 bits of distance and 3 bits of length minus 3, hence at most 2047
// back and 3 to 10 bytes long.
constexpr std::size_t kMaxDistance = 2047;
constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxMatch = 10;

// Hash of three bytes, for the chains of earlier positions.
inline std::uint32_t hash3(const unsigned char* p) {
    // The mask gives 0 to 4095, matching the head table in compress. Different triples can share a
    // value, so find_match compares the bytes themselves.
    return ((static_cast<std::uint32_t>(p[0]) << 10) ^ (static_cast<std::uint32_t>(p[1]) << 5) ^ p[2]) & 0xFFF;
}

}  // namespace

std::string compress(std::string_view chunk) {
    const auto* in = reinterpret_cast<const unsigned char*>(chunk.data());
    const std::size_t n = chunk.size();
    std::string out;
    out.reserve(n + n / 8 + 16);

    // Hash chains over positions of this chunk only: head per hash, previous position per position.
    constexpr std::int32_t kNone = -1;
    std::array<std::int32_t, 4096> head;
    head.fill(kNone);
    std::string prev_storage(n * sizeof(std::int32_t), '\0');
    auto* prev = reinterpret_cast<std::int32_t*>(prev_storage.data());
    std::size_t hashed = 0;  // positions below this have been inserted into the chains
    // Only positions before end go in, so a candidate lies before the current position and the
    // distance is at least 1.
    auto insert_upto = [&](std::size_t end) {
        for (; hashed < end && hashed + kMinMatch <= n; ++hashed) {
            const auto h = hash3(in + hashed);
            prev[hashed] = head[h];
            head[h] = static_cast<std::int32_t>(hashed);
        }
        if (hashed < end) hashed = end;
    };

    auto find_match = [&](std::size_t i, std::size_t& best_dist) -> std::size_t {
        if (i + kMinMatch > n) return 0;
        std::size_t best = 0;
        const std::size_t limit = std::min(kMaxMatch, n - i);
        std::int32_t cand = head[hash3(in + i)];
        int steps = 0;
        // Chains run from newest to oldest, so the first candidate out of range ends the search.
        // The 64-step cap bounds the time spent on repetitive text.
        while (cand != kNone && steps++ < 64) {
            const auto c = static_cast<std::size_t>(cand);
            const std::size_t dist = i - c;
            if (dist > kMaxDistance) break;
            if (in[c] == in[i] && in[c + 1] == in[i + 1] && in[c + 2] == in[i + 2]) {
                std::size_t len = 3;
                while (len < limit && in[c + len] == in[i + len]) ++len;
                if (len > best) {
                    best = len;
                    best_dist = dist;
                    if (len == limit) break;
                }
            }
            cand = prev[c];
        }
        return best >= kMinMatch ? best : 0;
    };

    std::size_t i = 0;
    while (i < n) {
        insert_upto(i);
        std::size_t dist = 0;
        const std::size_t len = find_match(i, dist);
        if (len) {
            // Distance 5 and length 4 give 0x8000 | 0x28 | 1 = 0x8029, sent as 0x80 0x29.
            const unsigned v = 0x8000u | static_cast<unsigned>(dist << 3) | static_cast<unsigned>(len - 3);
            out.push_back(static_cast<char>(v >> 8));
            out.push_back(static_cast<char>(v & 0xFF));
            i += len;
            continue;
        }
        const unsigned char b = in[i];
        // A space and 'a' (0x61) become the one byte 0xE1. The range check keeps the result in
        // 0xC0..0xFF, clear of back-reference bytes.
        if (b == 0x20 && i + 1 < n && in[i + 1] >= 0x40 && in[i + 1] <= 0x7F) {
            out.push_back(static_cast<char>(in[i + 1] ^ 0x80));
            i += 2;
            continue;
        }
        if (b == 0x00 || (b >= 0x09 && b <= 0x7F)) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Literal run of bytes that need escaping; stops before a byte that codes on its own.
        std::size_t k = 1;
        // The count byte must stay in 0x01..0x08, so a longer run is split.
        while (k < 8 && i + k < n) {
            const unsigned char c = in[i + k];
            if (c == 0x00 || (c >= 0x09 && c <= 0x7F)) break;
            ++k;
        }
        out.push_back(static_cast<char>(k));
        out.append(chunk.substr(i, k));
        i += k;
    }
    return out;
}

std::expected<std::string, std::string> decompress(std::string_view data) {
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = in[i++];
        if (b >= 0x01 && b <= 0x08) {
            if (i + b > n) return std::unexpected("literal run past the end of the record");
            out.append(data.substr(i, b));
            i += b;
        } else if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if (b < 0xC0) {
            if (i >= n) return std::unexpected("back-reference cut short");
            const unsigned v = ((static_cast<unsigned>(b) << 8) | in[i++]) & 0x3FFF;
            const std::size_t dist = v >> 3;
            const std::size_t len = (v & 7) + 3;
            if (dist == 0 || dist > out.size()) return std::unexpected("back-reference before the start");
            const std::size_t from = out.size() - dist;
            // The source may overlap the bytes being added, so the copy goes one byte at a time:
            // after "ab", distance 2 and length 5 append "ababa".
            for (std::size_t k = 0; k < len; ++k) out.push_back(out[from + k]);
        } else {
            out.push_back(' ');
            out.push_back(static_cast<char>(b ^ 0x80));
        }
    }
    return out;
}

}  // namespace flintmoor::palmdoc
