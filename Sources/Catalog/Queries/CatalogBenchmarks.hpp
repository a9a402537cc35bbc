#pragma once
// Two read-only measuring aids for the scripted runs and timed measurements: the time of the library window's
// books query for search texts, and the number of books carrying a tag. They change nothing and keep no state.
#include "Catalog/Stores/CatalogStore.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tomery::catalog {

class CatalogBenchmarks : public CatalogStore {
public:
    struct QueryTiming {
        std::string text;  // as passed in
        double milliseconds = 0;
        std::int64_t rows = 0;
        bool operator==(const QueryTiming&) const = default;
    };

    using CatalogStore::CatalogStore;

    // For each text in order, inside one read: the time of building and fetching the whole books query of the
    // library window with that text in its search field (all books, by title). A database error fails the whole
    // run.
    DbResult<std::vector<QueryTiming>> run(const std::vector<std::string>& texts) const;
    // Books carrying the tag (ASCII case ignored), deleted and missing books included.
    DbResult<std::int64_t> countBooksTagged(const std::string& name) const;
};

}  // namespace tomery::catalog
