/*
 * Lays a sorted list of books out as display rows, with a header before each group and the books
 * of collapsed groups left out. The constructor cuts the rows into runs with equal keys,
 * computeHeaderRows places the headers, and the lookups translate between book positions and
 * display rows by binary search. Any change to the collapsed set must be followed by
 * computeHeaderRows, or the lookups use stale positions.
 */
#include "Catalog/Queries/BookGroups.hpp"

#include <algorithm>

namespace tomery::catalog {

namespace {

// Only A to Z are folded, so letters with accents or of other scripts keep their case.
std::string foldASCIICapitals(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return out;
}

// A lone NUL character keeps books without a series apart from a series with an empty name or one
// called "No Series".
const std::string noSeriesKey(1, '\0');

}  // namespace

BookGroups::BookGroups(std::span<const BookRow> rows, BookFilter::Grouping grouping,
                       const std::set<std::string>& collapsedKeys)
    : grouping(grouping), bookCount(static_cast<std::int64_t>(rows.size())) {
    if (grouping == BookFilter::Grouping::none || rows.empty()) {
        rowCount = bookCount;
        return;
    }
    std::optional<std::string> previous;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BookRow& r = rows[i];
        const bool byAuthor = grouping == BookFilter::Grouping::author;
        const std::string key = foldASCIICapitals(byAuthor ? r.authorSort : r.seriesName.value_or(noSeriesKey));
        // Only the previous key is compared, so rows must come ordered by the grouping; a key that
        // returned later would open a second group.
        if (previous && *previous == key) {
            ++groups.back().count;
            continue;
        }
        std::string title = byAuthor ? (r.author.empty() ? "Unknown Author" : r.author)
                                     : r.seriesName.value_or("No Series");
        // The title keeps the spelling of the group's first row: "Dune" followed by "dune" is one
        // group titled "Dune".
        groups.push_back({key, std::move(title), static_cast<std::int64_t>(i), 1});
        previous = key;
    }
    // Keys that match no group are dropped.
    for (const auto& key : collapsedKeys)
        if (std::ranges::any_of(groups, [&](const Group& g) { return g.key == key; })) collapsed.insert(key);
    computeHeaderRows();
}

void BookGroups::computeHeaderRows() {
    headerRows.clear();
    std::int64_t r = 0;
    for (const auto& g : groups) {
        headerRows.push_back(r);
        // Groups of 3 and 2 books put headers at rows 0 and 4, 7 rows in all; with the first
        // collapsed, at 0 and 1, 4 rows in all.
        r += 1 + (collapsed.contains(g.key) ? 0 : g.count);
    }
    rowCount = r;
}

bool BookGroups::isCollapsed(std::int64_t group) const {
    if (group < 0 || group >= static_cast<std::int64_t>(groups.size())) return false;
    return collapsed.contains(groups[static_cast<std::size_t>(group)].key);
}

void BookGroups::setCollapsed(std::int64_t group, bool collapse) {
    if (group < 0 || group >= static_cast<std::int64_t>(groups.size())) return;
    const std::string& key = groups[static_cast<std::size_t>(group)].key;
    if (collapse)
        collapsed.insert(key);
    else
        collapsed.erase(key);
    computeHeaderRows();
}

std::optional<std::int64_t> BookGroups::groupIndex(std::int64_t b) const {
    if (!isGrouped() || b < 0 || b >= bookCount || groups.empty()) return std::nullopt;
    // Finds the first group starting after the book and steps back one: with starts 0 and 3, book
    // 4 falls in group 1.
    const auto after = std::ranges::upper_bound(groups, b, {}, &Group::start);
    return static_cast<std::int64_t>(after - groups.begin()) - 1;
}

std::optional<BookGroups::Row> BookGroups::row(std::int64_t d) const {
    if (d < 0 || d >= rowCount) return std::nullopt;
    if (!isGrouped()) return Row::book(d);
    const auto after = std::ranges::upper_bound(headerRows, d);
    // The first header is at row 0, so stepping back never goes below the first group.
    const auto g = static_cast<std::size_t>(after - headerRows.begin()) - 1;
    if (d == headerRows[g]) return Row::header(static_cast<std::int64_t>(g));
    // With headers at 0 and 4 and starts 0 and 3, row 5 is book 3 + 5 - 4 - 1 = 3.
    return Row::book(groups[g].start + d - headerRows[g] - 1);
}

// The inverse of row for visible books: in that layout book 3 gives 4 + 1 + 3 - 3 = 5. A book in a
// collapsed group has no row.
std::optional<std::int64_t> BookGroups::rowOfBook(std::int64_t b) const {
    if (!isGrouped()) {
        if (b >= 0 && b < bookCount) return b;
        return std::nullopt;
    }
    const auto g = groupIndex(b);
    if (!g || isCollapsed(*g)) return std::nullopt;
    const auto i = static_cast<std::size_t>(*g);
    return headerRows[i] + 1 + b - groups[i].start;
}

std::optional<std::int64_t> BookGroups::headerRow(std::int64_t group) const {
    if (group < 0 || group >= static_cast<std::int64_t>(headerRows.size())) return std::nullopt;
    return headerRows[static_cast<std::size_t>(group)];
}

}  // namespace tomery::catalog
