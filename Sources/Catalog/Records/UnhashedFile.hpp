#pragma once
// A library file that has no source hash yet, as the indexing of book files fetches it.
#include <cstdint>
#include <string>

namespace tomery::catalog {

struct UnhashedFile {
    std::int64_t id = 0;  // "bookFiles"."id": fetches page on from the last one seen
    std::string path;
    std::string format;
    bool operator==(const UnhashedFile&) const = default;
};

}  // namespace tomery::catalog
