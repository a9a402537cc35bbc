/*
 * Ties the fields of a queue row to the table and column names its SELECT is built from, and makes
 * the value comparable and hashable.
 */
#pragma once
// One book waiting to be copied to a device at its next connection: a row of "deviceQueue".
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct QueuedCopy {
    std::int64_t deviceID = 0;
    std::int64_t bookID = 0;
    double queuedAt = 0;
    // Empty when the column is NULL; the other three columns must hold a value for decode to
    // succeed.
    std::optional<std::int64_t> confirmedFor;

    static constexpr std::string_view tableName = "deviceQueue";
    // selection() asks for just these columns and decode looks them up by the same names, so a
    // change here needs the same change there.
    static constexpr std::array<std::string_view, 4> columns = {"deviceID", "bookID", "queuedAt", "confirmedFor"};

    static const std::string& selection();
    static DbResult<QueuedCopy> decode(const Row& row);
    // Without clauses the whole table comes back, in no promised order.
    static DbResult<std::vector<QueuedCopy>> fetchAll(Connection& db, std::string_view clauses = {},
                                                  const Arguments& arguments = {});

    bool operator==(const QueuedCopy&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::QueuedCopy> {
    std::size_t operator()(const tomery::catalog::QueuedCopy& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.deviceID)
            .add(v.bookID)
            .add(v.queuedAt)
            .add(v.confirmedFor)
            .value();
    }
};
