/*
 * Moves filters between two stacks: a step takes the top of one and pushes the filter being shown
 * onto the other, so a step followed by its opposite restores both.
 */
#include "Catalog/Queries/BrowseHistory.hpp"

namespace tomery::catalog {

void BrowseHistory::visit(BookFilter leaving) {
    back.push_back(std::move(leaving));
    if (back.size() > limit) back.erase(back.begin());
    forward.clear();
}

std::optional<BookFilter> BrowseHistory::stepBack(BookFilter shown) {
    // Leaving before `shown` is pushed keeps both stacks unchanged.
    if (back.empty()) return std::nullopt;
    BookFilter target = std::move(back.back());
    back.pop_back();
    forward.push_back(std::move(shown));
    return target;
}

std::optional<BookFilter> BrowseHistory::stepForward(BookFilter shown) {
    if (forward.empty()) return std::nullopt;
    BookFilter target = std::move(forward.back());
    forward.pop_back();
    back.push_back(std::move(shown));
    return target;
}

}  // namespace tomery::catalog
