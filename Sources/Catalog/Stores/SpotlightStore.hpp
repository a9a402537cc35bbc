#pragma once
// The catalog side of the desktop search index: the work queue "spotlightQueue", which triggers on "books" fill
// (one row per book whose item is out of date, its generation raised by every further change), and the one
// index-state row "spotlightIndex" that records how far the index got. The indexer is its only caller.
//
// Holds nothing but the shared writer: callable from any thread at once. Each read is one read transaction on a
// reader, each write one write transaction (clearQueue: one per batch); database errors come back unchanged and
// nothing is retried. Times are seconds since 1970, passed in by the caller. With the state row gone, `state`
// answers the default state and the updates change nothing.
//
// The generation rule: `dequeue` removes a row only while its generation is the one read, so a book that changed
// again while its batch was being indexed stays queued and comes back with the higher generation.
#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/SpotlightEntry.hpp"
#include "Catalog/Records/SpotlightIndexState.hpp"
#include "Catalog/Records/SpotlightQueueRow.hpp"
#include "Catalog/Stores/CatalogStore.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tomery::catalog {

class SpotlightStore final : public CatalogStore {
public:
    // Summaries are cut to this many characters inside the queries.
    static constexpr std::int64_t summaryLimit = 2000;
    // Rows deleted per transaction by clearQueue.
    static constexpr std::int64_t clearBatch = 2000;

    using CatalogStore::CatalogStore;

    // Calls `onChange` after every commit whose writes reached "spotlightQueue" (directly or through a trigger), on
    // the committing thread, which still holds the writer: it must only hand the news on. Ends with the handle.
    [[nodiscard]] ObservationHandle observeQueue(std::function<void()> onChange) const;

    // The state row, or the default state when it is missing.
    DbResult<SpotlightIndexState> state() const;
    DbResult<std::int64_t> queuedCount() const;
    // The first `limit` queue rows by book id, each with its book: a book gone from the catalog comes back as a
    // non-live entry holding only its id.
    DbResult<std::vector<std::pair<SpotlightQueued, SpotlightEntry>>> queued(std::int64_t limit) const;
    // One page of the books outside Recently Deleted (missing files included) with ids above `after`, by id.
    DbResult<std::vector<SpotlightEntry>> entries(std::int64_t after, std::int64_t limit) const;
    // Books outside Recently Deleted, missing files included.
    DbResult<std::int64_t> liveBookCount() const;

    // Removes each row whose generation is still the given one; an empty list opens no transaction.
    DbResult<void> dequeue(const std::vector<SpotlightQueued>& rows) const;
    // Empties the queue in write transactions of at most 2000 rows, yielding between them, until one deletes
    // nothing (rows added meanwhile go too). A failure leaves the batches already deleted gone.
    DbResult<void> clearQueue() const;
    DbResult<void> forgetToken() const;
    // The token, the time and the live-book count read in the same transaction; the error cleared.
    DbResult<void> finishBuild(const std::string& token, double now) const;
    // The time and the live-book count; the token stays; the error cleared.
    DbResult<void> finishUpdate(double now) const;
    DbResult<void> recordError(const std::string& message) const;
    DbResult<void> reset() const;
};

}  // namespace tomery::catalog
