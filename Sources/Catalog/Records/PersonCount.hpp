#pragma once
// A person with the number of books they own, as the people lists show it. Not a table: the row of two fixed
// queries, one row per person and the one row of books that belong to nobody.
#include "Catalog/Database/Connection.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct PersonCount {
    std::int64_t id = 0;
    std::string name;
    std::string likes;
    bool isSelf = false;
    // Owned books in the library and present (not deleted, not missing).
    std::int64_t books = 0;
    // Of those, the books someone else owns too.
    std::int64_t shared = 0;

    // One row per person: the self person first, then by name without regard to ASCII case.
    static const std::string_view peopleQuery;
    // Exactly one row, id 0: the books in the library, present, that nobody owns.
    static const std::string_view nobodyQuery;

    static DbResult<PersonCount> decode(const Row& row);
    static DbResult<std::vector<PersonCount>> fetchPeople(Connection& db);
    static DbResult<PersonCount> fetchNobody(Connection& db);

    bool operator==(const PersonCount&) const = default;
};

}  // namespace tomery::catalog
