#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tomery::catalog {

// A file's size in bytes and modification time in seconds since 1970.
struct FileStamp {
    std::int64_t size = 0;
    double modified = 0;

    // The stamp of a file whose size, time or details could not be read; equal to no real file's stamp.
    static const FileStamp unreadable;

    bool operator==(const FileStamp&) const = default;
};

inline constexpr FileStamp FileStamp::unreadable{-1, 0};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::FileStamp> {
    std::size_t operator()(const tomery::catalog::FileStamp& stamp) const noexcept {
        const std::size_t h = std::hash<std::int64_t>{}(stamp.size);
        // 0.0 and -0.0 are equal, so they hash alike.
        const double time = stamp.modified == 0 ? 0.0 : stamp.modified;
        return h ^ (std::hash<double>{}(time) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
