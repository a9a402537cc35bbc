/*
 * Takes a snapshot of a browse state by value, so a later selection change needs a fresh call; an
 * open reader clears deletable but leaves the ids in place.
 */
#include "FocusedSelection.hpp"

#include "Tomery/Common/FrontmostLibrary.hpp"

namespace tomery::app {

namespace FocusedSelection {

BookSelectionFocus of(const BrowseState& state) {
    const bool inRecentlyDeleted = state.scope().is<BrowseState::Scope::RecentlyDeleted>();
    return {state.selection(), !state.reader() && !inRecentlyDeleted, inRecentlyDeleted};
}

std::optional<BookSelectionFocus> frontmost() {
    if (auto* state = frontmostLibraryState()) return of(*state);
    return std::nullopt;
}

}  // namespace FocusedSelection

}  // namespace tomery::app
