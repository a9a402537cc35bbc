/*
 * Describes a job as a plain value that can be fetched, compared and hashed. The table name, key
 * and column list sit beside the fields, and the select statement is built from them, so the names
 * here have to agree with those that `decode` asks for. Fetching hands back copies: changing a
 * `Job` leaves its row as it was.
 */
#pragma once
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"
#include "Catalog/Records/JobState.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

// A row of "jobs": one unit of long work.
struct Job {
    std::int64_t id = 0;
    std::string title;
    std::int64_t completed = 0;
    std::int64_t total = 0;
    // A stored state outside the known codes has no case to map to, so this default must not be
    // taken for a decoded value.
    JobState state = JobState::running;
    std::optional<std::string> detail;
    double startedAt = 0;
    std::optional<double> finishedAt;

    static constexpr std::string_view tableName = "jobs";
    static constexpr std::string_view primaryKey = "id";
    static constexpr std::array<std::string_view, 8> columns = {"id",     "title",  "completed", "total",
                                                                "state",  "detail", "startedAt", "finishedAt"};

    static const std::string& selection();
    static DbResult<Job> decode(const Row& row);
    static DbResult<std::vector<Job>> fetchAll(Connection& db, std::string_view clauses = {},
                                               const Arguments& arguments = {});
    // An error means that the read failed; an empty optional means that it worked but gave no job.
    static DbResult<std::optional<Job>> fetchOne(Connection& db, std::int64_t id);

    bool operator==(const Job&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::Job> {
    // Covers the same fields as `operator==`, progress included, so a job that has moved on counts
    // as a different value in a hashed set.
    std::size_t operator()(const tomery::catalog::Job& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.title)
            .add(v.completed)
            .add(v.total)
            .add(v.state)
            .add(v.detail)
            .add(v.startedAt)
            .add(v.finishedAt)
            .value();
    }
};
