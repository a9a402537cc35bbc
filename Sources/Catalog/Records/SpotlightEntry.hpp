#pragma once
// What a desktop search item needs of one book. `live` is false for a book in Recently Deleted and for a queued
// book that no longer exists (then only `id` is filled): its item is to be removed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {

struct SpotlightEntry {
    std::int64_t id = 0;
    bool live = false;
    std::string title;
    std::vector<std::string> authors;  // "author" split on " & "
    std::optional<std::string> seriesName;
    std::optional<double> seriesIndex;
    std::vector<std::string> tags;        // "tagsText" split on ", "
    std::optional<std::string> summary;  // at most its first 2000 characters; none when empty
    std::optional<std::string> publisher;
    bool hasCover = false;
    std::string path;
    double addedAt = 0;  // seconds since 1970

    bool operator==(const SpotlightEntry&) const = default;
};

}  // namespace tomery::catalog
