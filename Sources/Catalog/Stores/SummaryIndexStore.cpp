/*
 * Reads the queue of long summaries and moves its books into the full-text table. A caller takes a
 * batch from pending and hands the same vector to index again and again, advancing start by the
 * count each call answers. Nothing is kept between calls: the generation carried in each
 * SummaryQueued ties the earlier read to the later write. A failing statement ends the call with
 * its error.
 */
#include "Catalog/Stores/SummaryIndexStore.hpp"

#include "Catalog/Observation/CommitObservation.hpp"

namespace tomery::catalog {

DbResult<std::int64_t> SummaryIndexStore::queuedCount() {
    return database_->read([](Connection& c) -> DbResult<std::int64_t> {
        auto count = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"summaryQueue\"");
        if (!count) return std::unexpected(count.error());
        return count->value_or(0);
    });
}

DbResult<bool> SummaryIndexStore::hasQueued() {
    return database_->read([](Connection& c) -> DbResult<bool> {
        auto exists = c.fetchValue<std::int64_t>("SELECT EXISTS (SELECT 1 FROM \"summaryQueue\")");
        if (!exists) return std::unexpected(exists.error());
        return exists->value_or(0) != 0;
    });
}

DbResult<std::vector<SummaryQueued>> SummaryIndexStore::pending(std::int64_t limit) {
    return database_->read([&](Connection& c) -> DbResult<std::vector<SummaryQueued>> {
        std::vector<SummaryQueued> batch;
        // The left join keeps queue rows whose book is gone, and coalesce gives them length 0, so
        // index still receives such a row and can clear it from the queue.
        auto status = c.forEachRow(
            "SELECT \"q\".\"bookID\", \"q\".\"generation\", coalesce(length(\"b\".\"summary\"), 0) AS \"length\"\n"
            "FROM \"summaryQueue\" AS \"q\" LEFT JOIN \"books\" AS \"b\" ON \"b\".\"id\" = \"q\".\"bookID\"\n"
            "ORDER BY \"q\".\"bookID\" LIMIT ?",
            {limit}, [&](const Row& row) -> DbResult<void> {
                RowDecoder d(row);
                SummaryQueued queued{d.required<std::int64_t>("bookID"), d.required<std::int64_t>("generation"),
                                     d.required<std::int64_t>("length")};
                if (auto s = d.finish(); !s) return s;
                batch.push_back(queued);
                return {};
            });
        if (!status) return std::unexpected(status.error());
        return batch;
    });
}

DbResult<std::size_t> SummaryIndexStore::index(const std::vector<SummaryQueued>& batch, std::size_t start) {
    return database_->write([&](Connection& c) -> DbResult<std::size_t> {
        const auto began = std::chrono::steady_clock::now();
        std::int64_t characters = 0;
        std::size_t handled = 0;
        for (std::size_t i = start; i < batch.size(); ++i) {
            const auto& row = batch[i];
            // The row's length is added before it is written: after 200,000 characters a row of
            // 70,000 would make 270,000, so it waits for the next call. While handled is 0 neither
            // limit applies, or a summary longer than the limit would hold up the queue.
            if (handled > 0 && (characters + row.length > transactionCharacters ||
                                std::chrono::steady_clock::now() - began > transactionTime))
                break;
            // Removes the old entry even if nothing replaces it: for a deleted book, or a summary
            // of 20,000 characters or fewer, the insert below selects no row.
            if (auto s = c.execute("DELETE FROM \"summaryFTS\" WHERE rowid = ?", {row.bookID}); !s)
                return std::unexpected(s.error());
            if (auto s = c.execute("INSERT INTO \"summaryFTS\"(rowid, summary)\n"
                                   "SELECT \"id\", \"summary\" FROM \"books\" WHERE \"id\" = ? AND length(\"summary\") > ?",
                                   {row.bookID, summaryLimit});
                !s)
                return std::unexpected(s.error());
            // If the row was read at generation 3 and now stands at 4, this deletes nothing and
            // the book stays queued, yet it still counts as handled.
            if (auto s = c.execute("DELETE FROM \"summaryQueue\" WHERE \"bookID\" = ? AND \"generation\" = ?",
                                   {row.bookID, row.generation});
                !s)
                return std::unexpected(s.error());
            characters += row.length;
            ++handled;
        }
        return handled;
    });
}

ObservationHandle SummaryIndexStore::observeQueue(std::function<void()> onChange) {
    return observeCommits(database_, "summaryQueue", std::move(onChange));
}

}  // namespace tomery::catalog
