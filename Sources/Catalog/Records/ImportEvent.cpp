/*
 * Reads import events from the database and splits their stored source paths. Both fetches go
 * through shared record helpers, and `decode` turns a row into an event by column name. The paths
 * stay one newline-separated string in the event until `sourcePathList` is called.
 */
#include "Catalog/Records/ImportEvent.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& ImportEvent::selection() {
    // Assembled once, on first use, from the header's column list.
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<ImportEvent> ImportEvent::decode(const Row& row) {
    RowDecoder d(row);
    ImportEvent e;
    e.id = d.required<std::int64_t>("id");
    e.jobID = d.required<std::int64_t>("jobID");
    e.outcome = d.enumeration<ImportOutcome>("outcome", importOutcomeFromCode);
    e.title = d.required<std::string>("title");
    e.detail = d.optional<std::string>("detail");
    e.sourcePaths = d.required<std::string>("sourcePaths");
    e.bookID = d.optional<std::int64_t>("bookID");
    e.hashes = d.optional<std::string>("hashes");
    e.createdAt = d.required<double>("createdAt");
    e.trashed = d.required<bool>("trashed");
    // The only check on the reads above, the outcome code included.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return e;
}

DbResult<std::vector<ImportEvent>> ImportEvent::fetchAll(Connection& db, std::string_view clauses,
                                                         const Arguments& arguments) {
    return detail::fetchRecords<ImportEvent>(db, clauses, arguments);
}

DbResult<std::optional<ImportEvent>> ImportEvent::fetchOne(Connection& db, std::int64_t id) {
    return detail::fetchByID<ImportEvent>(db, id);
}

std::vector<std::string> ImportEvent::sourcePathList() const {
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= sourcePaths.size()) {
        std::size_t end = sourcePaths.find('\n', start);
        if (end == std::string::npos) end = sourcePaths.size();
        // Empty lines yield no path. In "a\n\nb" the pieces are 0 to 1, 2 to 2 and 3 to 4, so the
        // result is "a" and "b"; an empty string gives an empty list.
        if (end > start) paths.push_back(sourcePaths.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

}  // namespace tomery::catalog
