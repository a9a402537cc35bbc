/*
 * Summarises a selection of books with two SQL statements that both filter by idCondition. fetch()
 * binds the ids as JSON, turns one row of aggregates into a shared or mixed value per column, then
 * collects the tag counts. region() combines what both statements read, so that it covers the tags
 * as well as the books. A database error from either statement ends the call and is returned in
 * place of partial details.
 */
#include "Catalog/Observation/SharedDetails.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tomery::catalog {

namespace {

constexpr std::array<std::string_view, 5> detailColumns = {"author", "seriesName", "publisher", "published",
                                                           "language"};
// The ids travel as one bound value, so the SQL text is the same for a selection of any size. A
// repeated id still matches its book once.
constexpr std::string_view idCondition = R"("id" IN (SELECT "value" FROM json_each(?)) AND "deletedAt" IS NULL)";

// Integers and reals become text, so a column holding a number can still be shown; NULL and other
// types give none.
std::optional<std::string> textOf(const DatabaseValue& value) {
    if (auto text = value.text()) return *text;
    if (auto integer = value.integer()) return std::to_string(*integer);
    if (auto real = value.real()) return fmt::format("{}", *real);
    return std::nullopt;
}

std::int64_t integerOf(const DatabaseValue& value) { return value.integer() ? *value.integer() : 0; }

}  // namespace

// Sorting does not remove duplicates: {3, 3} and {3} are unequal requests, though they select the
// same book.
SharedDetailsRequest::SharedDetailsRequest(std::vector<std::int64_t> selected) : ids(std::move(selected)) {
    std::sort(ids.begin(), ids.end());
}

std::string SharedDetailsRequest::idsJSON() const { return fmt::format("[{}]", fmt::join(ids, ",")); }

// Column 0 is the number of books, followed by three columns per detail in the order of
// detailColumns. fetch() reads them by position, so both must change together.
const std::string& SharedDetailsRequest::countsSQL() {
    static const std::string sql = [] {
        std::vector<std::string> parts;
        for (auto column : detailColumns)
            parts.push_back(fmt::format(R"(count(DISTINCT "{0}"), count("{0}"), min("{0}"))", column));
        return fmt::format("SELECT count(*), {}\nFROM \"books\" WHERE {}", fmt::join(parts, ", "), idCondition);
    }();
    return sql;
}

const std::string& SharedDetailsRequest::tagsSQL() {
    // Grouping by tag id keeps two tags with the same name apart.
    static const std::string sql = fmt::format(
        "SELECT \"tags\".\"name\", count(*) AS \"books\" FROM \"bookTags\" JOIN \"tags\" ON \"tags\".\"id\" = "
        "\"bookTags\".\"tagID\"\nWHERE \"bookTags\".\"bookID\" IN (SELECT \"id\" FROM \"books\" WHERE {})\n"
        "GROUP BY \"tags\".\"id\" ORDER BY \"books\" DESC, \"tags\".\"name\" COLLATE NOCASE",
        idCondition);
    return sql;
}

DbResult<DatabaseRegion> SharedDetailsRequest::region(Connection& connection) const {
    auto region = statementRegion(connection, countsSQL());
    if (!region) return region;
    auto tags = statementRegion(connection, tagsSQL());
    if (!tags) return tags;
    region->formUnion(*tags);
    return region;
}

DbResult<SharedDetails> SharedDetailsRequest::fetch(Connection& connection) const {
    const std::string json = idsJSON();
    auto counts = connection.fetchOne(countsSQL(), {json});
    if (!counts) return std::unexpected(counts.error());
    SharedDetails details;
    if (*counts) {
        const Row& row = **counts;
        details.count = integerOf(row[0]);
        // Same order as detailColumns, since index i links a field to its columns.
        SharedDetails::Value* fields[] = {&details.authors, &details.series, &details.publisher, &details.published,
                                          &details.language};
        for (std::size_t i = 0; i < detailColumns.size(); ++i) {
            // For i = 1 the three columns are 4, 5 and 6.
            const auto distinct = integerOf(row[1 + 3 * i]);
            const auto present = integerOf(row[2 + 3 * i]);
            auto minimum = textOf(row[3 + 3 * i]);
            // SQL counts skip NULL, so distinct alone is not enough: of three books, two with the
            // same publisher and one without give distinct 1 but present 2, which is mixed. When
            // distinct is 1 and no book lacks a value, the minimum is the shared value. An empty
            // selection has present 0 and gives none.
            if (present == 0)
                *fields[i] = SharedDetails::Value::same();
            else if (distinct == 1 && present == details.count)
                // A book without authors stores the empty text.
                *fields[i] = SharedDetails::Value::same(i == 0 && minimum && minimum->empty() ? std::nullopt
                                                                                              : std::move(minimum));
            else
                *fields[i] = SharedDetails::Value::mixed();
        }
    }
    auto status = connection.forEachRow(tagsSQL(), {json}, [&](const Row& row) -> DbResult<void> {
        auto name = row.get<std::string>("name");
        if (!name) return std::unexpected(name.error());
        auto books = row.get<std::int64_t>("books");
        if (!books) return std::unexpected(books.error());
        // Rows past the limit are still counted: 45 tags leave 40 in the list and a tagCount of
        // 45.
        if (details.tags.size() < SharedDetails::tagLimit) details.tags.push_back({std::move(*name), *books});
        ++details.tagCount;
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return details;
}

}  // namespace tomery::catalog
