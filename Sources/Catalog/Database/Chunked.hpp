#pragma once
// Splitting a list into consecutive slices, for batch writes that commit one transaction per slice.
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace tomery::catalog {

// Consecutive slices of at most `size` items, in order; the last one holds the rest. An empty list (or a size of
// 0) gives no slice. The slices view `items`, which must outlive them.
template <class T>
std::vector<std::span<const T>> chunked(const std::vector<T>& items, std::size_t size) {
    std::vector<std::span<const T>> slices;
    if (size == 0) return slices;
    const std::span<const T> all(items);
    for (std::size_t start = 0; start < all.size(); start += size)
        slices.push_back(all.subspan(start, std::min(size, all.size() - start)));
    return slices;
}

}  // namespace tomery::catalog
