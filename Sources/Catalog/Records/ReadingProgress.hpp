/*
 * Describes a progress row as a plain value, with the names its SELECT is built from, equality
 * over all fields and a matching hash. Nothing here compares an old fraction with a new one; the
 * type just carries what the row holds.
 */
#pragma once
// How far one person has read one book by their devices: a row of "readingProgress". Only moves forward.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct ReadingProgress {
    std::int64_t bookID = 0;
    std::int64_t personID = 0;
    double fraction = 0;
    // Empty when the row has no time, which is distinct from a time of 0.
    std::optional<double> readAt;
    std::string deviceName;

    static constexpr std::string_view tableName = "readingProgress";
    // Each name must also be spelled the same in decode, which looks values up by name.
    static constexpr std::array<std::string_view, 5> columns = {"bookID", "personID", "fraction", "readAt", "deviceName"};

    static const std::string& selection();
    static DbResult<ReadingProgress> decode(const Row& row);
    // The clauses follow the FROM part as SQL text, so values belong in arguments.
    static DbResult<std::vector<ReadingProgress>> fetchAll(Connection& db, std::string_view clauses = {},
                                                  const Arguments& arguments = {});

    bool operator==(const ReadingProgress&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::ReadingProgress> {
    std::size_t operator()(const tomery::catalog::ReadingProgress& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.bookID)
            .add(v.personID)
            .add(v.fraction)
            .add(v.readAt)
            .add(v.deviceName)
            .value();
    }
};
