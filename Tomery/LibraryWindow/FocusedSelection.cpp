/*
 * Reads a window's selection with two flags: the first holds only with no reader open and outside
 * Recently Deleted, the second only inside it. Without a frontmost window there is no value.
 */
#include "FocusedSelection.hpp"

#include "LibraryWindow.hpp"
#include "LibraryWindows.hpp"

namespace tomery::app {

namespace FocusedSelection {

BookSelectionFocus of(const BrowseState& state) {
    const bool inRecentlyDeleted = state.scope().is<BrowseState::Scope::RecentlyDeleted>();
    return {state.selection(), !state.reader() && !inRecentlyDeleted, inRecentlyDeleted};
}

std::optional<BookSelectionFocus> frontmost() {
    if (auto* window = LibraryWindows::shared().frontmost()) return of(window->state());
    return std::nullopt;
}

}  // namespace FocusedSelection

}  // namespace tomery::app
