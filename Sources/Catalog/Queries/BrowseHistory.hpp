#pragma once
// The places a library window has shown, to step back and forward through as a browser does. The window hands in
// the place it leaves (BookFilter::place) and shows the filter it gets back. Changed on the GUI thread only.
#include "Catalog/Queries/BookFilter.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace tomery::catalog {

struct BrowseHistory {
    static constexpr std::size_t limit = 100;

    std::vector<BookFilter> back;     // oldest first; the last is one step back
    std::vector<BookFilter> forward;  // the last is one step forward

    bool canGoBack() const { return !back.empty(); }
    bool canGoForward() const { return !forward.empty(); }

    // Records the place being left (the oldest goes beyond 100) and forgets the places ahead.
    void visit(BookFilter leaving);
    // The place one step back, with `shown` remembered ahead; none (and no change) when there is none.
    std::optional<BookFilter> stepBack(BookFilter shown);
    std::optional<BookFilter> stepForward(BookFilter shown);

    bool operator==(const BrowseHistory&) const = default;
};

}  // namespace tomery::catalog
