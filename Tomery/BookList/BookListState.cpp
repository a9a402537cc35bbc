/*
 * Translates between book ids, which the selection is kept by, and indexes, which are positions in
 * the current rows. The lookups that scan the rows return their results in list order, whatever
 * the order of the ids they are given. Folding a group also trims the selection, so that no book
 * hidden by the fold stays selected.
 */
#include "BookListState.hpp"

#include <algorithm>

namespace tomery::app {

std::vector<std::int64_t> BookListState::idsAt(std::span<const std::int64_t> indexes) const {
    std::vector<std::int64_t> ids;
    ids.reserve(indexes.size());
    for (const auto index : indexes)
        if (index >= 0 && index < static_cast<std::int64_t>(rows.size())) ids.push_back(rows[static_cast<std::size_t>(index)].id);
    return ids;
}

std::vector<std::int64_t> BookListState::selectedIDs() const {
    std::vector<std::int64_t> ids;
    if (selection.empty()) return ids;
    for (const auto& row : rows)
        if (selection.contains(row.id)) ids.push_back(row.id);
    return ids;
}

// With ids 7, 8, 9 in the rows and 7 and 9 selected, index 2 gives 7 and 9, while index 1 gives 8
// alone. An index outside the rows gives an empty list.
std::vector<std::int64_t> BookListState::openTargets(std::int64_t index) const {
    if (index < 0 || index >= static_cast<std::int64_t>(rows.size())) return {};
    const auto id = rows[static_cast<std::size_t>(index)].id;
    if (selection.contains(id)) return selectedIDs();
    return {id};
}

std::vector<std::int64_t> BookListState::selectionIndexes(const std::set<std::int64_t>& chosen) const {
    std::vector<std::int64_t> indexes;
    if (chosen.empty()) return indexes;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (chosen.contains(rows[i].id)) indexes.push_back(static_cast<std::int64_t>(i));
    return indexes;
}

// The scan runs over the rows, so an id that is no longer in the list counts as not managed.
bool BookListState::containsManaged(std::span<const std::int64_t> ids) const {
    return std::ranges::any_of(rows, [&](const catalog::BookRow& row) {
        return row.isManaged && std::ranges::find(ids, row.id) != ids.end();
    });
}

bool BookListState::inRecentlyDeleted() const {
    return place && place->scope.is<catalog::BookFilter::Scope::RecentlyDeleted>();
}

std::optional<std::set<std::int64_t>> BookListState::toggleGroup(std::int64_t group) {
    if (group < 0 || group >= static_cast<std::int64_t>(groups.groups.size())) return std::nullopt;
    const bool collapse = !groups.isCollapsed(group);
    groups.setCollapsed(group, collapse);
    // Expanding brings books back into view but does not select them again.
    if (!collapse) return std::nullopt;
    const auto& g = groups.groups[static_cast<std::size_t>(group)];
    bool removed = false;
    // A group with start 3 and count 2 covers rows 3 and 4; the second bound stops the walk if the
    // groups reach past the rows.
    for (std::int64_t i = g.start; i < g.start + g.count && i < static_cast<std::int64_t>(rows.size()); ++i)
        removed |= selection.erase(rows[static_cast<std::size_t>(i)].id) > 0;
    if (!removed) return std::nullopt;
    return selection;
}

}  // namespace tomery::app
