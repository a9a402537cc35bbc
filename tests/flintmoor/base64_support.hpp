#pragma once
// Base64 of bytes, for data: URIs the tests write into SVG drawings; with `breakAt`, a line break follows the digits
// of every input offset divisible by it (white space inside the data is allowed).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace flintmoor_test {

inline std::string base64(const std::string& bytes, std::size_t breakAt = 0) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
        if (breakAt && i % breakAt == 0) out += "\n";
    }
    return out;
}

}  // namespace flintmoor_test
