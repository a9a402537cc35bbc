#pragma once
#include <cstdint>

namespace tomery::catalog {

// A file's size in bytes and modification time in seconds since 1970.
struct FileStamp {
    std::int64_t size = 0;
    double modified = 0;

    bool operator==(const FileStamp&) const = default;
};

}  // namespace tomery::catalog
