#pragma once
// The queue and index of long book descriptions. Descriptions longer than 20,000 characters stay out of "booksFTS";
// the catalog's triggers queue such books in "summaryQueue" (a generation rises on every further change) and this
// store moves them into "summaryFTS" in short write transactions, removing a queue row only when its generation is
// still the one read, so a description that changed meanwhile is indexed again.
#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/HashCombine.hpp"
#include "Catalog/Stores/CatalogStore.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace tomery::catalog {

// One queued book as read for indexing; `length` is 0 when the book or its description is gone.
struct SummaryQueued {
    std::int64_t bookID = 0;
    std::int64_t generation = 0;
    std::int64_t length = 0;
    bool operator==(const SummaryQueued&) const = default;
};

class SummaryIndexStore : public CatalogStore {
public:
    static constexpr std::int64_t summaryLimit = 20'000;
    static constexpr std::int64_t transactionCharacters = 262'144;
    static constexpr std::chrono::milliseconds transactionTime{35};

    using CatalogStore::CatalogStore;

    DbResult<std::int64_t> queuedCount();
    // Whether any book is queued.
    DbResult<bool> hasQueued();
    // The first `limit` queued books by id.
    DbResult<std::vector<SummaryQueued>> pending(std::int64_t limit);
    // Indexes the batch from `start` on in one write transaction, stopping before a row when the descriptions
    // handled plus that row's would pass 262,144 characters or 35 ms have passed (the first row always goes);
    // answers how many rows it handled.
    DbResult<std::size_t> index(const std::vector<SummaryQueued>& batch, std::size_t start);
    // Calls `onChange` after every commit whose writes reached "summaryQueue" (directly or through a trigger), on
    // the thread that committed, which still holds the writer: it must only hand the news on. Ends with the handle.
    [[nodiscard]] ObservationHandle observeQueue(std::function<void()> onChange);
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::SummaryQueued> {
    std::size_t operator()(const tomery::catalog::SummaryQueued& v) const noexcept {
        return tomery::catalog::detail::HashCombine().add(v.bookID).add(v.generation).add(v.length).value();
    }
};
