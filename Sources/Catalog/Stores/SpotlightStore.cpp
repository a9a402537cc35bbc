/*
 * Feeds an indexer with book entries and records its progress. There are two sources of entries:
 * `entries` pages through the live books by id, and `queued` returns pending changes, whose id and
 * generation pairs go back to `dequeue` once handled. Both build their rows with the same column
 * list and `decodeEntry`, so an entry looks the same from either. `finishBuild` and `finishUpdate`
 * write the outcome to the single state row, `recordError` notes a failure there, and
 * `forgetToken` and `reset` take back part or all of it.
 */
#include "Catalog/Stores/SpotlightStore.hpp"

#include "Catalog/Observation/CommitObservation.hpp"
#include "Catalog/Records/Book.hpp"

#include <thread>

namespace tomery::catalog {

namespace {

// The book columns of an entry, in two lines; the summary's cut is the first bound value.
constexpr const char* entryColumns =
    "\"b\".\"id\", \"b\".\"title\", \"b\".\"author\", \"b\".\"seriesName\", \"b\".\"seriesIndex\", \"b\".\"tagsText\",\n"
    "substr(\"b\".\"summary\", 1, ?) AS \"summary\", \"b\".\"publisher\", \"b\".\"coverState\", \"b\".\"path\", "
    "\"b\".\"addedAt\", \"b\".\"deletedAt\"";

// The LEFT JOIN keeps queue rows whose book is gone; their book columns are all NULL and "found"
// is 0. The placeholders are the summary's cut, then the row limit. The text is built once, on
// first use, and C++ makes that initialization thread-safe.
const std::string& queuedSQL() {
    static const std::string sql =
        std::string("SELECT \"q\".\"bookID\", \"q\".\"generation\", \"b\".\"id\" IS NOT NULL AS \"found\", ") +
        entryColumns +
        "\nFROM \"spotlightQueue\" AS \"q\" LEFT JOIN \"books\" AS \"b\" ON \"b\".\"id\" = \"q\".\"bookID\""
        "\nORDER BY \"q\".\"bookID\" LIMIT ?";
    return sql;
}

// Pages by the last id seen instead of an offset: after a page ending in id 9, the next asks for
// ids above 9, so books removed between pages don't shift the rest. The placeholders are the
// summary's cut, the id and the limit.
const std::string& entriesSQL() {
    static const std::string sql = std::string("SELECT ") + entryColumns +
                                   " FROM \"books\" AS \"b\""
                                   "\nWHERE \"b\".\"id\" > ? AND \"b\".\"deletedAt\" IS NULL ORDER BY \"b\".\"id\" LIMIT ?";
    return sql;
}

// Reads by column name, so both queries must keep the names in `entryColumns`. The values are
// usable only once the caller has checked `d.finish()`, which is where a decoding failure comes
// out. An empty summary is treated like a missing one, and only a "coverState" of 1 counts as
// having a cover.
void decodeEntry(RowDecoder& d, SpotlightEntry& e) {
    e.id = d.required<std::int64_t>("id");
    e.title = d.required<std::string>("title");
    e.authors = splitAtEvery(d.required<std::string>("author"), " & ");
    e.seriesName = d.optional<std::string>("seriesName");
    e.seriesIndex = d.optional<double>("seriesIndex");
    e.tags = splitAtEvery(d.required<std::string>("tagsText"), ", ");
    e.summary = d.optional<std::string>("summary");
    if (e.summary && e.summary->empty()) e.summary.reset();
    e.publisher = d.optional<std::string>("publisher");
    e.hasCover = d.required<std::int64_t>("coverState") == 1;
    e.path = d.required<std::string>("path");
    e.addedAt = d.required<double>("addedAt");
    e.live = !d.optional<double>("deletedAt").has_value();
}

// Subtracts deleted books from all books: 120 rows with 5 deleted give 115. Both counts must run
// in the caller's one transaction, or a change between them could skew the difference.
DbResult<std::int64_t> liveCount(Connection& c) {
    auto all = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\"");
    if (!all) return std::unexpected(all.error());
    auto deleted = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\" WHERE \"deletedAt\" IS NOT NULL");
    if (!deleted) return std::unexpected(deleted.error());
    return all->value_or(0) - deleted->value_or(0);
}

}  // namespace

ObservationHandle SpotlightStore::observeQueue(std::function<void()> onChange) const {
    return observeCommits(database_, "spotlightQueue", std::move(onChange));
}

DbResult<SpotlightIndexState> SpotlightStore::state() const {
    return database_->read([](Connection& c) -> DbResult<SpotlightIndexState> {
        auto rows = SpotlightIndexState::fetchAll(c, "WHERE \"id\" = 1 LIMIT 1");
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return SpotlightIndexState{};
        return std::move(rows->front());
    });
}

DbResult<std::int64_t> SpotlightStore::queuedCount() const {
    return database_->read([](Connection& c) -> DbResult<std::int64_t> {
        auto count = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"spotlightQueue\"");
        if (!count) return std::unexpected(count.error());
        return count->value_or(0);
    });
}

// One failed row fails the whole call, so the caller never gets a shortened batch that looks
// complete.
DbResult<std::vector<std::pair<SpotlightQueued, SpotlightEntry>>> SpotlightStore::queued(std::int64_t limit) const {
    return database_->read([&](Connection& c) -> DbResult<std::vector<std::pair<SpotlightQueued, SpotlightEntry>>> {
        std::vector<std::pair<SpotlightQueued, SpotlightEntry>> rows;
        auto status = c.forEachRow(queuedSQL(), {summaryLimit, limit}, [&](const Row& row) -> DbResult<void> {
            RowDecoder d(row);
            SpotlightQueued queued{d.required<std::int64_t>("bookID"), d.required<std::int64_t>("generation")};
            SpotlightEntry entry;
            // Set from the queue row because a missing book has a NULL "id", which `decodeEntry`
            // requires; that is also why decoding depends on "found".
            entry.id = queued.bookID;
            if (d.required<bool>("found")) decodeEntry(d, entry);
            if (auto s = d.finish(); !s) return s;
            rows.emplace_back(queued, std::move(entry));
            return {};
        });
        if (!status) return std::unexpected(status.error());
        return rows;
    });
}

// A page shorter than `limit` means no live book was left above it at the time of the read.
DbResult<std::vector<SpotlightEntry>> SpotlightStore::entries(std::int64_t after, std::int64_t limit) const {
    return database_->read([&](Connection& c) -> DbResult<std::vector<SpotlightEntry>> {
        std::vector<SpotlightEntry> page;
        auto status = c.forEachRow(entriesSQL(), {summaryLimit, after, limit}, [&](const Row& row) -> DbResult<void> {
            RowDecoder d(row);
            SpotlightEntry entry;
            decodeEntry(d, entry);
            if (auto s = d.finish(); !s) return s;
            page.push_back(std::move(entry));
            return {};
        });
        if (!status) return std::unexpected(status.error());
        return page;
    });
}

DbResult<std::int64_t> SpotlightStore::liveBookCount() const {
    return database_->read([](Connection& c) { return liveCount(c); });
}

// If a row was read at generation 4 and the book changed since, the queue now holds 5, so the
// delete matches nothing and the row stays; that isn't an error. All deletes share one
// transaction, so a failure removes none of them.
DbResult<void> SpotlightStore::dequeue(const std::vector<SpotlightQueued>& rows) const {
    if (rows.empty()) return {};
    return database_->write([&](Connection& c) -> DbResult<void> {
        for (const auto& row : rows)
            if (auto s = c.execute("DELETE FROM \"spotlightQueue\" WHERE \"bookID\" = ? AND \"generation\" = ?",
                                   {row.bookID, row.generation});
                !s)
                return s;
        return {};
    });
}

// With 4500 rows the passes delete 2000, 2000, 500 and 0, and the empty pass ends the loop. Each
// pass is its own transaction, which lets other writers in between.
DbResult<void> SpotlightStore::clearQueue() const {
    for (;;) {
        auto deleted = database_->write([](Connection& c) -> DbResult<int> {
            // The batch is chosen in a subquery because SQLite accepts LIMIT directly on DELETE
            // only when built with that option.
            if (auto s = c.execute("DELETE FROM \"spotlightQueue\" WHERE \"bookID\" IN "
                                   "(SELECT \"bookID\" FROM \"spotlightQueue\" LIMIT ?)",
                                   {clearBatch});
                !s)
                return std::unexpected(s.error());
            return c.changesCount();
        });
        if (!deleted) return std::unexpected(deleted.error());
        if (*deleted == 0) return {};
        std::this_thread::yield();
    }
}

// Drops the token and the error but keeps the time and book count of the last run, unlike `reset`,
// which clears these too.
DbResult<void> SpotlightStore::forgetToken() const {
    return database_->write([](Connection& c) {
        return c.execute("UPDATE \"spotlightIndex\" SET \"token\" = NULL, \"lastError\" = NULL WHERE \"id\" = 1");
    });
}

// The count is taken inside the write transaction, so no other write can come between counting the
// books and storing the number.
DbResult<void> SpotlightStore::finishBuild(const std::string& token, double now) const {
    return database_->write([&](Connection& c) -> DbResult<void> {
        auto books = liveCount(c);
        if (!books) return std::unexpected(books.error());
        return c.execute(
            "UPDATE \"spotlightIndex\" SET \"token\" = ?, \"indexedAt\" = ?, \"books\" = ?, \"lastError\" = NULL "
            "WHERE \"id\" = 1",
            {token, now, *books});
    });
}

DbResult<void> SpotlightStore::finishUpdate(double now) const {
    return database_->write([&](Connection& c) -> DbResult<void> {
        auto books = liveCount(c);
        if (!books) return std::unexpected(books.error());
        return c.execute(
            "UPDATE \"spotlightIndex\" SET \"indexedAt\" = ?, \"books\" = ?, \"lastError\" = NULL WHERE \"id\" = 1",
            {now, *books});
    });
}

// Touches only the message, so the token, time and count of the last success survive a failure.
// The next finished build or update clears it.
DbResult<void> SpotlightStore::recordError(const std::string& message) const {
    return database_->write([&](Connection& c) {
        return c.execute("UPDATE \"spotlightIndex\" SET \"lastError\" = ? WHERE \"id\" = 1", {message});
    });
}

// Returns the state row to having no token, time or error and a count of 0. The queue isn't
// touched; emptying it is up to `clearQueue`.
DbResult<void> SpotlightStore::reset() const {
    return database_->write([](Connection& c) {
        return c.execute(
            "UPDATE \"spotlightIndex\" SET \"token\" = NULL, \"indexedAt\" = NULL, \"books\" = 0, \"lastError\" = NULL "
            "WHERE \"id\" = 1");
    });
}

}  // namespace tomery::catalog
