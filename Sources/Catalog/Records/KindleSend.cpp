/*
 * Decodes stored sending tries and builds the statements that pick one try for a book or a job.
 * The statements are only built here, with their ids as bound arguments; running them is up to the
 * caller. Each extends the text of `selection`, so that text has to end where a WHERE clause or a
 * table alias can follow.
 */
#include "Catalog/Records/KindleSend.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& KindleSend::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<KindleSend> KindleSend::decode(const Row& row) {
    RowDecoder d(row);
    KindleSend s;
    s.id = d.required<std::int64_t>("id");
    s.bookID = d.required<std::int64_t>("bookID");
    s.jobID = d.required<std::int64_t>("jobID");
    s.recipient = d.required<std::string>("recipient");
    s.sender = d.required<std::string>("sender");
    s.fileName = d.required<std::string>("fileName");
    s.format = d.required<std::string>("format");
    s.size = d.required<std::int64_t>("size");
    s.state = d.enumeration<KindleSendState>("state", kindleSendStateFromCode);
    s.reason = d.optional<std::string>("reason");
    s.at = d.required<double>("at");
    if (auto status = d.finish(); !status) return std::unexpected(status.error());
    return s;
}

// The id settles ties in time: of tries 5 and 7, both at 100, try 7 is given.
SQLFragment KindleSend::newest(std::int64_t bookID) {
    return SQLFragment(selection() + " WHERE \"bookID\" = ? ORDER BY \"at\" DESC, \"id\" DESC LIMIT 1", {bookID});
}

SQLFragment KindleSend::newestHanded(std::int64_t bookID) {
    // The 1 is the code of `KindleSendState::handedToMail` and must change with it.
    return SQLFragment(selection() + " WHERE \"bookID\" = ? AND \"state\" = 1 ORDER BY \"at\" DESC, \"id\" DESC LIMIT 1",
                       {bookID});
}

// Later means a greater id, in whichever job. If try 12 failed (2) and try 15 of the same book is
// sending (0), 12 is left out; if 15 was refused (3), 12 still counts.
SQLFragment KindleSend::unresolvedFailure(std::int64_t jobID) {
    return SQLFragment(selection() +
                           " AS \"s\" WHERE \"s\".\"jobID\" = ? AND \"s\".\"state\" = 2 AND NOT EXISTS ("
                           "SELECT 1 FROM \"kindleSends\" AS \"later\" WHERE \"later\".\"bookID\" = \"s\".\"bookID\""
                           " AND \"later\".\"id\" > \"s\".\"id\" AND \"later\".\"state\" IN (0, 1)) LIMIT 1",
                       {jobID});
}

}  // namespace tomery::catalog
