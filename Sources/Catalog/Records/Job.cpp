/*
 * Turns rows of the jobs table into `Job` records. Both fetch calls hand their work to shared
 * record helpers, which are instantiated with `Job`, and a row becomes a record only through
 * `decode`, which gives either a whole job or an error.
 */
#include "Catalog/Records/Job.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& Job::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<Job> Job::decode(const Row& row) {
    RowDecoder d(row);
    Job j;
    j.id = d.required<std::int64_t>("id");
    j.title = d.required<std::string>("title");
    j.completed = d.required<std::int64_t>("completed");
    j.total = d.required<std::int64_t>("total");
    j.state = d.enumeration<JobState>("state", jobStateFromCode);
    j.detail = d.optional<std::string>("detail");
    j.startedAt = d.required<double>("startedAt");
    j.finishedAt = d.optional<double>("finishedAt");
    // Checked once after all the reads: until then `j` may hold values from a failed read, so it
    // must not be returned earlier.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return j;
}

DbResult<std::vector<Job>> Job::fetchAll(Connection& db, std::string_view clauses, const Arguments& arguments) {
    return detail::fetchRecords<Job>(db, clauses, arguments);
}

DbResult<std::optional<Job>> Job::fetchOne(Connection& db, std::int64_t id) { return detail::fetchByID<Job>(db, id); }

}  // namespace tomery::catalog
