#pragma once
// The groups of a grouped book list: runs of adjacent rows with the same author or series (the books query puts
// them next to each other), which groups are collapsed to their header, and the mapping between display rows
// (headers and books) and positions in the list of books. A plain value; no database work.
#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Records/BookRow.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tomery::catalog {

struct BookGroups {
    struct Group {
        std::string key;    // identity across refreshes: the raw key with ASCII capitals lower-cased
        std::string title;  // shown in the header
        std::int64_t start = 0;
        std::int64_t count = 0;
        bool operator==(const Group&) const = default;
    };

    struct Row {
        enum class Kind { header, book };
        Kind kind = Kind::book;
        std::int64_t index = 0;  // the group's index for a header, the book's position for a book

        static Row header(std::int64_t group) { return {Kind::header, group}; }
        static Row book(std::int64_t position) { return {Kind::book, position}; }
        bool operator==(const Row&) const = default;
    };

    BookFilter::Grouping grouping = BookFilter::Grouping::none;
    std::vector<Group> groups;
    std::set<std::string> collapsed;  // never holds a key no group has
    std::int64_t bookCount = 0;
    std::vector<std::int64_t> headerRows;
    std::int64_t rowCount = 0;

    BookGroups() = default;
    BookGroups(std::span<const BookRow> rows, BookFilter::Grouping grouping, const std::set<std::string>& collapsed);

    bool isGrouped() const { return grouping != BookFilter::Grouping::none; }
    bool isCollapsed(std::int64_t group) const;
    void setCollapsed(std::int64_t group, bool collapse);

    std::optional<std::int64_t> groupIndex(std::int64_t bookPosition) const;
    std::optional<Row> row(std::int64_t displayRow) const;
    std::optional<std::int64_t> rowOfBook(std::int64_t bookPosition) const;
    std::optional<std::int64_t> headerRow(std::int64_t group) const;

    bool operator==(const BookGroups&) const = default;

private:
    void computeHeaderRows();
};

}  // namespace tomery::catalog
