/*
 * Takes both measurements through the shared database's read access, timing searches on a steady
 * clock that changes of the system time cannot disturb, and counting a tag's books from the link
 * table alone.
 */
#include "Catalog/Queries/CatalogBenchmarks.hpp"

#include "Catalog/Queries/BookFilter.hpp"

#include <chrono>

namespace tomery::catalog {

DbResult<std::vector<CatalogBenchmarks::QueryTiming>> CatalogBenchmarks::run(
    const std::vector<std::string>& texts) const {
    return database_->read([&](Connection& db) -> DbResult<std::vector<QueryTiming>> {
        std::vector<QueryTiming> timings;
        for (const auto& text : texts) {
            const auto start = std::chrono::steady_clock::now();
            BookFilter filter;
            filter.search = text;
            // The measured time covers planning, stepping and decoding as well as the SQL itself;
            // a query without a limit also looks up the highest book id here.
            auto rows = filter.query().fetchRows(db);
            if (!rows) return std::unexpected(rows.error());
            // The clock is read while the rows are still held, so freeing them is not counted.
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            timings.push_back({text, took.count(), static_cast<std::int64_t>(rows->size())});
        }
        return timings;
    });
}

DbResult<std::int64_t> CatalogBenchmarks::countBooksTagged(const std::string& name) const {
    return database_->read([&](Connection& db) -> DbResult<std::int64_t> {
        auto count = db.fetchValue<std::int64_t>(
            "SELECT count(*) FROM \"bookTags\" JOIN \"tags\" ON \"tags\".\"id\" = \"bookTags\".\"tagID\" WHERE "
            "\"tags\".\"name\" = ?",
            {name});
        if (!count) return std::unexpected(count.error());
        return count->value_or(0);
    });
}

}  // namespace tomery::catalog
