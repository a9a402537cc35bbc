#pragma once
// The SQL that finds the books matching a search's full-text part, over "booksFTS" and, for books whose
// description is too long for "booksFTS", over "summaryFTS".
#include "Catalog/Queries/SearchQuery.hpp"
#include "Catalog/Queries/SQLFragment.hpp"

#include <cstddef>

namespace tomery::catalog {

struct SearchIndex {
    // Descriptions longer than this (in characters) are searched through "summaryFTS" instead of "booksFTS".
    static constexpr std::size_t summaryLimit = 20000;

    // One column, the rowid (book id) of every matching book, possibly more than once; meant for "IN (…)".
    // Every part of the match is a bound value.
    static SQLFragment matchSQL(const SearchQuery::Match& match);
};

}  // namespace tomery::catalog
