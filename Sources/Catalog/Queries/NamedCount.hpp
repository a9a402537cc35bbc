#pragma once
// One entry of the sidebar's series or tag list (a name and its number of books), the three list queries, and
// the folded form of a long list.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct NamedCount {
    std::string name;
    std::int64_t count = 0;

    static constexpr std::string_view tableName = "namedCounts";
    static constexpr std::array<std::string_view, 2> columns = {"name", "count"};
    static constexpr std::size_t shortListLimit = 15;

    // Series and tags with their numbers of present, undeleted books, most books first, then by name (ASCII case
    // ignored). Nothing is bound.
    static const std::string& seriesQuery();
    static const std::string& tagsQuery();
    // The same shape, no row: what a list shows before its own query replaces it.
    static const std::string& noneQuery();

    // The first 15 entries; when `selected` names an entry further down, that entry follows them.
    static std::vector<NamedCount> shortList(std::span<const NamedCount> list,
                                             const std::optional<std::string>& selected);
    static bool hasMore(std::span<const NamedCount> list) { return list.size() > shortListLimit; }

    // Decodes the columns "name" and "count"; a NULL fails.
    static DbResult<NamedCount> decode(const Row& row);

    bool operator==(const NamedCount&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::NamedCount> {
    std::size_t operator()(const tomery::catalog::NamedCount& v) const noexcept {
        return tomery::catalog::detail::HashCombine().add(v.name).add(v.count).value();
    }
};
