/*
 * Supplies SQL texts that share the columns "name" and "count", which decode reads by those names,
 * and shortens a counted list for display without losing the selected entry.
 */
#include "Catalog/Queries/NamedCount.hpp"

#include <algorithm>

namespace tomery::catalog {

const std::string& NamedCount::seriesQuery() {
    static const std::string sql =
        "SELECT \"seriesName\" AS \"name\", count(*) AS \"count\" FROM \"books\"\n"
        "WHERE \"isMissing\" = 0 AND \"deletedAt\" IS NULL AND \"seriesName\" IS NOT NULL\n"
        "GROUP BY \"seriesName\" ORDER BY count(*) DESC, \"seriesName\" COLLATE NOCASE";
    return sql;
}

// The inner joins drop tags without a present, undeleted book. Grouping by id keeps each tag
// separate.
const std::string& NamedCount::tagsQuery() {
    static const std::string sql =
        "SELECT \"tags\".\"name\" AS \"name\", count(*) AS \"count\" FROM \"bookTags\"\n"
        "JOIN \"tags\" ON \"tags\".\"id\" = \"tagID\" JOIN \"books\" ON \"books\".\"id\" = \"bookID\"\n"
        "WHERE \"books\".\"isMissing\" = 0 AND \"books\".\"deletedAt\" IS NULL\n"
        "GROUP BY \"tags\".\"id\" ORDER BY count(*) DESC, \"tags\".\"name\" COLLATE NOCASE";
    return sql;
}

// The false condition gives no rows while keeping the column names the other queries have.
const std::string& NamedCount::noneQuery() {
    static const std::string sql = "SELECT '' AS \"name\", 0 AS \"count\" WHERE 0";
    return sql;
}

// Keeps the head of the list in its given order. A selected name further down is appended, making
// the result one longer than the limit; a name found nowhere adds nothing.
std::vector<NamedCount> NamedCount::shortList(std::span<const NamedCount> list,
                                              const std::optional<std::string>& selected) {
    // Capping at the list's size keeps the iterator and subspan in range for short lists.
    const std::size_t k = std::min(shortListLimit, list.size());
    std::vector<NamedCount> out(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k));
    if (selected && std::ranges::none_of(out, [&](const NamedCount& e) { return e.name == *selected; })) {
        const auto rest = list.subspan(k);
        const auto found = std::ranges::find_if(rest, [&](const NamedCount& e) { return e.name == *selected; });
        if (found != rest.end()) out.push_back(*found);
    }
    return out;
}

DbResult<NamedCount> NamedCount::decode(const Row& row) {
    RowDecoder d(row);
    NamedCount n;
    n.name = d.required<std::string>("name");
    n.count = d.required<std::int64_t>("count");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return n;
}

}  // namespace tomery::catalog
