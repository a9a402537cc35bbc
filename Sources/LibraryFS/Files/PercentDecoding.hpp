#pragma once
// Percent-decoding of URL paths. A "%" not followed by two hex digits stays as it is.
#include <optional>
#include <string>
#include <string_view>

namespace tomery::libraryfs {

struct PercentDecoding {
    // The decoded bytes; none when they would hold a NUL byte, which no file path can.
    static std::optional<std::string> decode(std::string_view encoded);
};

}  // namespace tomery::libraryfs
