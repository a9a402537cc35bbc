#pragma once
// Per scope of the library window: the sorts and groupings it allows (menu order, the first sort the default,
// groupings always starting with none), whether it always shows covers, and its fixed heading.
#include "Catalog/Queries/BookFilter.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {

struct ScopePolicy {
    std::vector<BookFilter::Sort> sorts;
    bool alwaysShowsCovers = false;
    std::optional<std::string> title;
    std::vector<BookFilter::Grouping> groupings;

    explicit ScopePolicy(const BookFilter::Scope& scope);

    // The sort when allowed, else the first allowed sort.
    BookFilter::Sort allowedSort(BookFilter::Sort sort) const;
    // The grouping when allowed, else none.
    BookFilter::Grouping allowedGrouping(BookFilter::Grouping grouping) const;
    bool offersSortChoice() const { return sorts.size() > 1; }
    bool offersGroupingChoice() const { return groupings.size() > 1; }

    bool operator==(const ScopePolicy&) const = default;
};

}  // namespace tomery::catalog
