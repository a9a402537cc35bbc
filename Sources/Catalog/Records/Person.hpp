/*
 * Models a household member as a plain value with its table and column names, the calls that fetch
 * it, and equality and hashing over all its fields.
 */
#pragma once
// A row of "people": one member of the household. The self person (`isSelf`) is the user.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct Person {
    std::int64_t id = 0;
    std::string name;
    std::string likes;
    // Nothing in this type keeps the flag to one person, so code that changes it must see to that
    // itself.
    bool isSelf = false;
    double createdAt = 0;

    static constexpr std::string_view tableName = "people";
    static constexpr std::array<std::string_view, 5> columns = {"id", "name", "likes", "isSelf", "createdAt"};

    static const std::string& selection();
    static DbResult<Person> decode(const Row& row);
    static DbResult<std::vector<Person>> fetchAll(Connection& db, std::string_view clauses = {},
                                                 const Arguments& arguments = {});

    // Compares whole records, not identities: the same person before and after a change of name is
    // unequal, though the id is the same.
    bool operator==(const Person&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::Person> {
    std::size_t operator()(const tomery::catalog::Person& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.name)
            .add(v.likes)
            .add(v.isSelf)
            .add(v.createdAt)
            .value();
    }
};
