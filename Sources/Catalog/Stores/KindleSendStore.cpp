/*
 * Writes and reads the log of e-mail sends, one row per try of a book. A normal job moves through
 * begin, which returns the new row ids, and finish, which takes those ids to settle the rows;
 * refuse writes rows that are settled from the start. Rows are added and updated but not deleted
 * here, so retryable can judge a failed try by what was logged after it. The numbers 0 to 3 in the
 * SQL are stored states and must stay in step with KindleSendState.
 */
#include "Catalog/Stores/KindleSendStore.hpp"

namespace tomery::catalog {

DbResult<std::vector<std::int64_t>> KindleSendStore::begin(const std::vector<KindleAttempt>& attempts,
                                                           std::int64_t jobID, const std::string& recipient,
                                                           const std::string& sender, double at) {
    if (attempts.empty()) return std::vector<std::int64_t>{};
    return database_->write([&](Connection& c) -> DbResult<std::vector<std::int64_t>> {
        std::vector<std::int64_t> ids;
        ids.reserve(attempts.size());
        for (const auto& a : attempts) {
            if (auto s = c.execute("INSERT INTO \"kindleSends\" (\"bookID\", \"jobID\", \"recipient\", \"sender\", "
                                   "\"fileName\", \"format\", \"size\", \"state\", \"at\") "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)",
                                   {a.bookID, jobID, recipient, sender, a.fileName, a.format, a.size, at});
                !s)
                return std::unexpected(s.error());
            // The id belongs to the latest insert on this connection, so it has to be read before
            // the next turn of the loop inserts again.
            ids.push_back(c.lastInsertedRowID());
        }
        return ids;
    });
}

DbResult<void> KindleSendStore::finish(const std::vector<std::int64_t>& rowIDs,
                                       const std::optional<std::string>& reason, double at) {
    if (rowIDs.empty()) return {};
    // The presence of a reason decides the state, not its text: an empty string still settles the
    // rows as failed.
    const auto state = static_cast<std::int64_t>(reason ? KindleSendState::failed : KindleSendState::handedToMail);
    return database_->write([&](Connection& c) -> DbResult<void> {
        // Without a reason the column is set to NULL, and the time of the start is replaced by the
        // time of settling.
        for (const auto id : rowIDs)
            if (auto s = c.execute("UPDATE \"kindleSends\" SET \"state\" = ?, \"reason\" = ?, \"at\" = ? "
                                   "WHERE \"id\" = ?",
                                   {state, reason, at, id});
                !s)
                return s;
        return {};
    });
}

DbResult<void> KindleSendStore::refuse(const std::vector<Refusal>& refusals, std::int64_t jobID,
                                       const std::string& recipient, const std::string& sender, double at) {
    if (refusals.empty()) return {};
    return database_->write([&](Connection& c) -> DbResult<void> {
        for (const auto& r : refusals)
            if (auto s = c.execute("INSERT INTO \"kindleSends\" (\"bookID\", \"jobID\", \"recipient\", \"sender\", "
                                   "\"state\", \"reason\", \"at\") VALUES (?, ?, ?, ?, 3, ?, ?)",
                                   {r.bookID, jobID, recipient, sender, r.reason, at});
                !s)
                return s;
        return {};
    });
}

DbResult<std::vector<std::int64_t>> KindleSendStore::retryable(std::int64_t jobID) {
    return database_->read([&](Connection& c) -> DbResult<std::vector<std::int64_t>> {
        std::vector<std::int64_t> ids;
        // Rows are judged one by one, then grouped. If book 7 failed in row 5 and book 9 in row 6,
        // the result is 7, 9. A row 8 handing book 7 to the mailer leaves only 9; a further
        // failure of book 7 in this job as row 10 has nothing later against it, so the result
        // becomes 9, 7.
        auto status = c.forEachRow(
            "SELECT \"s\".\"bookID\" FROM \"kindleSends\" AS \"s\" WHERE \"s\".\"jobID\" = ? AND \"s\".\"state\" = 2 "
            "AND NOT EXISTS (SELECT 1 FROM \"kindleSends\" AS \"later\" WHERE \"later\".\"bookID\" = \"s\".\"bookID\" "
            "AND \"later\".\"id\" > \"s\".\"id\" AND \"later\".\"state\" IN (0, 1)) "
            "GROUP BY \"s\".\"bookID\" ORDER BY MIN(\"s\".\"id\")",
            {jobID}, [&](const Row& row) -> DbResult<void> {
                auto id = row.get<std::int64_t>("bookID");
                if (!id) return std::unexpected(id.error());
                ids.push_back(*id);
                return {};
            });
        if (!status) return std::unexpected(status.error());
        return ids;
    });
}

DbResult<void> KindleSendStore::failInterrupted() {
    return database_->write([&](Connection& c) {
        // No job or age is checked, so a send still under way would be failed too; this has to run
        // before the process begins its first send.
        return c.execute("UPDATE \"kindleSends\" SET \"state\" = 2, \"reason\" = ? WHERE \"state\" = 0",
                         {std::string(interruptedReason)});
    });
}

DbResult<std::vector<KindleSend>> KindleSendStore::rows(std::int64_t jobID) {
    return database_->read([&](Connection& c) {
        return c.fetchRecords<KindleSend>(KindleSend::selection() + " WHERE \"jobID\" = ? ORDER BY \"id\"", {jobID});
    });
}

}  // namespace tomery::catalog
