#pragma once
// Cuts an ordered list into groups of at most `maxCount` items and `maxTotal` weight, in order: a group closes
// when the next item wouldn't fit and is never re-opened. An item always enters an empty group, so one heavier
// than `maxTotal` forms a group of its own.
#include <cstdint>
#include <vector>

namespace tomery::sendtokindle {

namespace KindlePacker {

template <class T, class Weight>
std::vector<std::vector<T>> pack(const std::vector<T>& items, Weight weight, std::int64_t maxCount,
                                 std::int64_t maxTotal) {
    std::vector<std::vector<T>> groups;
    std::vector<T> current;
    std::int64_t total = 0;
    for (const auto& item : items) {
        const std::int64_t w = weight(item);
        if (!current.empty() && (static_cast<std::int64_t>(current.size()) >= maxCount || total + w > maxTotal)) {
            groups.push_back(std::move(current));
            current.clear();
            total = 0;
        }
        current.push_back(item);
        total += w;
    }
    if (!current.empty()) groups.push_back(std::move(current));
    return groups;
}

}  // namespace KindlePacker

}  // namespace tomery::sendtokindle
