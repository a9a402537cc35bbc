/*
 * Stores what an Amazon reading sync learns in two tables: one status row and one row per ASIN.
 * `recordListed` takes a whole listing and `recordReading` one position; both look up the stored
 * row and write inside the same transaction, then answer the books whose progress is new. They
 * share the "fraction" column under one rule: a positive list fraction wins, otherwise the earlier
 * value stays unless a reading position brings another. `prune` relies on the "seenAt" that
 * `recordListed` stamps, so it belongs after the complete listing has been stored. The session and
 * outcome methods each change the status row with a single UPDATE.
 */
#include "Catalog/Stores/AmazonSyncStore.hpp"

#include <algorithm>
#include <cmath>

namespace tomery::catalog {

namespace {

// A title is inserted when its lookup found no row and updated in place otherwise: the effect of one upsert on
// "asin", at the cost of a plain statement. Both bind the list fraction as "fraction" only when it is positive; an
// update then keeps the stored fraction for NULL.
constexpr const char* insertTitle =
    "INSERT INTO \"amazonTitles\" (\"asin\", \"title\", \"author\", \"sample\", \"rank\", \"bookID\", \"match\", "
    "\"listFraction\", \"fraction\", \"seenAt\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Here "asin" is bound last, while the insert binds it first, so the two value lists in
// `recordListed` differ in order. The columns that only `recordReading` fills, such as "readAt"
// and "deviceName", aren't named and so survive a new listing.
constexpr const char* updateTitle =
    "UPDATE \"amazonTitles\" SET \"title\" = ?, \"author\" = ?, \"sample\" = ?, \"rank\" = ?, \"bookID\" = ?, "
    "\"match\" = ?, \"listFraction\" = ?, \"fraction\" = coalesce(?, \"fraction\"), \"seenAt\" = ? WHERE \"asin\" = ?";

}  // namespace

double AmazonSyncStore::normalizedFraction(double fraction) {
    // Has to come before the clamp: NaN compares false with both bounds and would pass through it,
    // and positive infinity would become 1, a finished book. Finite values are only limited: 1.2
    // gives 1 and -0.1 gives 0.
    if (!std::isfinite(fraction)) return 0;
    return std::clamp(fraction, 0.0, 1.0);
}

DbResult<AmazonSyncStatus> AmazonSyncStore::status() const {
    return database_->read([](Connection& db) -> DbResult<AmazonSyncStatus> {
        auto rows = AmazonSyncStatus::fetchAll(db, "WHERE \"id\" = 1 LIMIT 1");
        if (!rows) return std::unexpected(rows.error());
        // A missing row is an answer and not an error; only a failed query is passed on as one.
        if (rows->empty()) return AmazonSyncStatus{};
        return std::move(rows->front());
    });
}

DbResult<std::vector<AmazonTitle>> AmazonSyncStore::allTitles() const {
    return database_->read([](Connection& db) { return AmazonTitle::fetchAll(db, "ORDER BY \"rank\" ASC"); });
}

DbResult<std::vector<AmazonTitle>> AmazonSyncStore::titles() const {
    return database_->read([](Connection& db) { return AmazonTitle::unmatched().fetch(db); });
}

DbResult<void> AmazonSyncStore::setSession(AmazonSession session, double time) const {
    // The two flags are bound as the conditions of the CASE expressions, so one statement serves
    // every session value. `signedIn` is bound twice, once for the failures and once for the next
    // try. With both flags false, those two columns stay and only the last error is cleared.
    const bool signedIn = session == AmazonSession::signedIn;
    const bool expired = session == AmazonSession::expired;
    return database_->write([&](Connection& db) {
        return db.execute(
            "UPDATE \"amazonSync\" SET \"session\" = ?, \"sessionChangedAt\" = ?, "
            "\"failures\" = CASE WHEN ? THEN 0 ELSE \"failures\" END, "
            "\"nextSyncAt\" = CASE WHEN ? THEN NULL ELSE \"nextSyncAt\" END, "
            "\"lastError\" = CASE WHEN ? THEN \"lastError\" ELSE NULL END WHERE \"id\" = 1",
            {session, time, signedIn, signedIn, expired});
    });
}

DbResult<std::vector<AmazonCandidate>> AmazonSyncStore::candidates() const {
    return database_->read([](Connection& db) -> DbResult<std::vector<AmazonCandidate>> {
        std::vector<AmazonCandidate> result;
        auto status = db.forEachRow(
            "SELECT \"id\", \"title\", \"author\", \"asin\" FROM \"books\" WHERE \"deletedAt\" IS NULL", {},
            [&](const Row& row) -> DbResult<void> {
                RowDecoder d(row);
                AmazonCandidate c;
                c.id = d.required<std::int64_t>("id");
                c.title = d.required<std::string>("title");
                c.author = d.required<std::string>("author");
                c.asin = d.optional<std::string>("asin");
                // The decoder reports a missing or mistyped column here, not at the single reads
                // above, so the candidate joins the result only after this check. One undecodable
                // row makes the whole call fail instead of shortening the list.
                if (auto s = d.finish(); !s) return std::unexpected(s.error());
                result.push_back(std::move(c));
                return {};
            });
        if (!status) return std::unexpected(status.error());
        return result;
    });
}

DbResult<std::vector<std::int64_t>> AmazonSyncStore::recordListed(const std::vector<AmazonListed>& listed,
                                                                  double seenAt) const {
    // Returns before a write transaction is opened.
    if (listed.empty()) return std::vector<std::int64_t>{};
    return database_->write([&](Connection& db) -> DbResult<std::vector<std::int64_t>> {
        std::vector<std::int64_t> changed;
        for (const auto& title : listed) {
            // Looked up for each title in turn, inside the transaction: an ASIN that occurs twice
            // in one listing is inserted the first time, found the second time and then compared
            // with what the first one wrote.
            auto row = db.fetchOne("SELECT \"bookID\", \"fraction\" FROM \"amazonTitles\" WHERE \"asin\" = ?",
                                   {title.asin});
            if (!row) return std::unexpected(row.error());
            // Both stay empty for a title without a row, which makes a new matched title with a
            // positive fraction count as changed below.
            std::optional<std::int64_t> storedBook;
            std::optional<double> storedFraction;
            if (*row) {
                RowDecoder d(**row);
                storedBook = d.optional<std::int64_t>("bookID");
                storedFraction = d.optional<double>("fraction");
                if (auto s = d.finish(); !s) return std::unexpected(s.error());
            }
            std::optional<double> listFraction;
            if (title.listFraction) listFraction = normalizedFraction(*title.listFraction);
            // Zero counts as no progress reported: it is stored as "listFraction" but binds NULL
            // as "fraction", so a stored 0.4 from a reading position survives. Until the end of
            // the loop body this name hides the parameter.
            const bool listed = listFraction && *listFraction > 0;
            const std::optional<double> positive = listed ? listFraction : std::nullopt;

            const auto written =
                *row ? db.execute(updateTitle, {title.title, title.author, title.sample, title.rank, title.bookID,
                                                title.match, listFraction, positive, seenAt, title.asin})
                     : db.execute(insertTitle, {title.asin, title.title, title.author, title.sample, title.rank,
                                                title.bookID, title.match, listFraction, positive, seenAt});
            if (!written) return std::unexpected(written.error());

            if (!title.bookID) continue;
            // The fraction the row holds after the write, worked out without reading it again; it
            // has to agree with the coalesce in `updateTitle`. A list fraction of 0.5 gives 0.5; a
            // list fraction of 0 over a stored 0.4 gives 0.4.
            const auto effective = listed ? listFraction : storedFraction;
            if (!effective || !(*effective > 0)) continue;
            // The book counts as much as the number. With 0.4 stored for book 7, an unchanged
            // listing reports nothing, but matching the title to book 9 reports 9, because that
            // book hasn't received the progress yet.
            if (!storedFraction || *effective != *storedFraction || !storedBook || *storedBook != *title.bookID)
                changed.push_back(*title.bookID);
        }
        return changed;
    });
}

DbResult<std::optional<std::int64_t>> AmazonSyncStore::recordReading(const AmazonReading& reading,
                                                                     double time) const {
    return database_->write([&](Connection& db) -> DbResult<std::optional<std::int64_t>> {
        auto stored = db.fetchOne(
            "SELECT \"bookID\", \"fraction\", \"readAt\", \"listFraction\" FROM \"amazonTitles\" WHERE \"asin\" = ?",
            {reading.asin});
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) return std::optional<std::int64_t>{};
        RowDecoder d(**stored);
        const auto book = d.optional<std::int64_t>("bookID");
        const auto storedFraction = d.optional<double>("fraction");
        const auto storedReadAt = d.optional<double>("readAt");
        const auto listFraction = d.optional<double>("listFraction");
        if (auto s = d.finish(); !s) return std::unexpected(s.error());

        // The update below binds "fraction" without a coalesce, so starting from the stored value
        // is what keeps it when neither source has one. With a list fraction of 0.6 and a reading
        // of 0.3, 0.6 is written; with a list fraction of 0, 0.3 is.
        std::optional<double> fraction = storedFraction;
        if (listFraction && *listFraction > 0) fraction = listFraction;
        else if (reading.fraction) fraction = normalizedFraction(*reading.fraction);

        // "checkedAt" is set even when the reading brings nothing new, so it tells when the title
        // was last asked about and not when it last changed.
        if (auto s = db.execute(
                "UPDATE \"amazonTitles\" SET \"fraction\" = ?, \"readAt\" = coalesce(?, \"readAt\"), "
                "\"deviceName\" = coalesce(?, \"deviceName\"), \"startPosition\" = coalesce(?, \"startPosition\"), "
                "\"endPosition\" = coalesce(?, \"endPosition\"), \"checkedAt\" = ? WHERE \"asin\" = ?",
                {fraction, reading.readAt, reading.deviceName, reading.startPosition, reading.endPosition, time,
                 reading.asin});
            !s)
            return std::unexpected(s.error());

        // The row is already written at this point; a title without a book or without positive
        // progress just has nothing to report.
        if (!book || !fraction || !(*fraction > 0)) return std::optional<std::int64_t>{};
        const bool newFraction = !storedFraction || *fraction != *storedFraction;
        // A different read time is news even at the same fraction. The test is for inequality, so
        // an earlier time counts as well; a reading without a time never does.
        const bool newReadTime = reading.readAt && (!storedReadAt || *storedReadAt != *reading.readAt);
        if (newFraction || newReadTime) return book;
        return std::optional<std::int64_t>{};
    });
}

DbResult<void> AmazonSyncStore::prune(double before) const {
    // The comparison is strict: a title stamped with exactly `before` stays, so the listing may
    // use the start of the run as its "seenAt". Calling this after an incomplete listing would
    // delete the titles that weren't reached.
    return database_->write(
        [&](Connection& db) { return db.execute("DELETE FROM \"amazonTitles\" WHERE \"seenAt\" < ?", {before}); });
}

DbResult<void> AmazonSyncStore::recordSuccess(std::int64_t titles, std::int64_t matched, std::int64_t updated,
                                              double time) const {
    return database_->write([&](Connection& db) {
        return db.execute(
            "UPDATE \"amazonSync\" SET \"lastSyncAt\" = ?, \"lastError\" = NULL, \"failures\" = 0, "
            "\"nextSyncAt\" = NULL, \"titles\" = ?, \"matched\" = ?, \"updated\" = ? WHERE \"id\" = 1",
            {time, titles, matched, updated});
    });
}

DbResult<void> AmazonSyncStore::recordFailure(const std::string& message, double nextTry, double time) const {
    return database_->write([&](Connection& db) {
        // The count is raised inside the statement, so no earlier read is needed. "lastSyncAt"
        // moves on failure too: it holds the time of the last attempt, successful or not.
        return db.execute(
            "UPDATE \"amazonSync\" SET \"lastSyncAt\" = ?, \"lastError\" = ?, \"failures\" = \"failures\" + 1, "
            "\"nextSyncAt\" = ? WHERE \"id\" = 1",
            {time, message, nextTry});
    });
}

DbResult<void> AmazonSyncStore::markExpired(const std::string& message, double time) const {
    // Unlike `setSession`, this also records the attempt and its message in the same statement,
    // and it leaves the failures and the next try alone. The session is written as the literal 2
    // where `setSession` binds the enum, so both have to agree on that number.
    return database_->write([&](Connection& db) {
        return db.execute(
            "UPDATE \"amazonSync\" SET \"session\" = 2, \"sessionChangedAt\" = ?, \"lastSyncAt\" = ?, "
            "\"lastError\" = ? WHERE \"id\" = 1",
            {time, time, message});
    });
}

}  // namespace tomery::catalog
