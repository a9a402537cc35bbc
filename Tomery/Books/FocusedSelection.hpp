#pragma once
// The selection of a library window as the menu bar sees it: the selected ids (unfiltered), whether they may be
// deleted (no book open in the window's reader and not in Recently Deleted) and whether the window shows Recently
// Deleted. GUI thread only.
#include "Tomery/Common/BrowseState.hpp"

#include <cstdint>
#include <optional>
#include <set>

namespace tomery::app {

struct BookSelectionFocus {
    std::set<std::int64_t> ids;
    bool deletable = false;
    bool inRecentlyDeleted = false;
    bool operator==(const BookSelectionFocus&) const = default;
};

namespace FocusedSelection {

BookSelectionFocus of(const BrowseState& state);
// The frontmost library window's selection; none without a library window.
std::optional<BookSelectionFocus> frontmost();

}  // namespace FocusedSelection

}  // namespace tomery::app
