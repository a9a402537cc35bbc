/*
 * Holds the plain value type for a remembered device together with its table and column names, its
 * reading functions, and equality and hashing over the same fields.
 */
#pragma once
// One remembered e-reader: a row of "devices". Found again at its next connection by `serial`.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct Device {
    std::int64_t id = 0;
    std::string serial;
    std::string kind;
    std::string name;
    std::string model;
    // Absent when the column is NULL, which decode accepts for this column alone.
    std::optional<std::int64_t> personID;
    double firstSeenAt = 0;
    double lastSeenAt = 0;

    static constexpr std::string_view tableName = "devices";
    // decode asks for these same eight names, so a column added or renamed here has to change
    // there as well.
    static constexpr std::array<std::string_view, 8> columns = {"id", "serial", "kind", "name", "model", "personID", "firstSeenAt", "lastSeenAt"};

    static const std::string& selection();
    static DbResult<Device> decode(const Row& row);
    static DbResult<std::vector<Device>> fetchAll(Connection& db, std::string_view clauses = {},
                                                  const Arguments& arguments = {});

    // Compares every field, so one device read before and after its "lastSeenAt" moved counts as
    // two different values.
    bool operator==(const Device&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::Device> {
    // Covers the same fields as operator==; hashing something the comparison leaves out would let
    // equal devices hash differently.
    std::size_t operator()(const tomery::catalog::Device& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.serial)
            .add(v.kind)
            .add(v.name)
            .add(v.model)
            .add(v.personID)
            .add(v.firstSeenAt)
            .add(v.lastSeenAt)
            .value();
    }
};
