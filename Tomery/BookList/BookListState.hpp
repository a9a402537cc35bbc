#pragma once
// The model shared by the cover grid and the book table: the rows of a place, their groups, the selection kept by
// book id, and the flags that decide when the selection is scrolled into view. A plain value; a book index is a
// position in `rows`.
#include "BookRows.hpp"

#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Queries/BookGroups.hpp"
#include "Catalog/Records/BookRow.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace tomery::app {

struct BookListState {
    // What a list view carries out after one pass of the driver.
    struct Update {
        bool reload = false;       // rows or groups changed: reload everything
        bool scrollToTop = false;  // the place changed from an earlier one
        std::optional<std::vector<std::int64_t>> selectedIndexes;  // ascending book indexes to select
        std::optional<std::int64_t> reveal;                        // the book index to scroll into view
        bool operator==(const Update&) const = default;
    };

    BookRows rows;
    catalog::BookGroups groups{std::span<const catalog::BookRow>{}, catalog::BookFilter::Grouping::none, {}};
    std::set<std::int64_t> selection;
    std::optional<catalog::BookFilter> place;
    bool revealsSelection = true;   // the first non-empty rows reveal the selection
    bool restoresSelection = false; // the place was returned to from the history
    bool revealsChosen = false;     // a reveal request is pending
    int placesSinceChosen = 0;
    std::int64_t handledReveal = 0;

    // The ids of the indexes in the order given; indexes outside the rows are skipped.
    std::vector<std::int64_t> idsAt(std::span<const std::int64_t> indexes) const;
    // The selected ids in list order.
    std::vector<std::int64_t> selectedIDs() const;
    // The books a click on the index acts on: the selection when the book is in it, else the book alone.
    std::vector<std::int64_t> openTargets(std::int64_t index) const;
    // The ascending book indexes whose id is in the selection.
    std::vector<std::int64_t> selectionIndexes(const std::set<std::int64_t>& selection) const;
    // Whether a managed book is among the ids.
    bool containsManaged(std::span<const std::int64_t> ids) const;
    bool inRecentlyDeleted() const;
    // Collapses or expands the group; the new selection when collapsing took selected books out of view.
    std::optional<std::set<std::int64_t>> toggleGroup(std::int64_t group);
};

}  // namespace tomery::app
