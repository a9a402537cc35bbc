// A user's edit of one book in an observed list of 100,000 books: the time from the edit's commit to the delivery
// of the changed list through the patch path, against the whole refetch it replaces (the same observation without
// user edits, which answers every commit by reading the list again). Goal: the patch at most 1/20 of the refetch.
#include "BenchSupport.hpp"
#include "CatalogBench.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Observation/QueryObservation.hpp"
#include "Catalog/Observation/TimerQueue.hpp"
#include "Catalog/Records/BookRow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <unistd.h>

using namespace tomery::catalog;

namespace {

constexpr int bookCount = 100'000;
constexpr int rounds = 30;
constexpr std::string_view listClauses = "WHERE \"isMissing\" = 0 AND \"deletedAt\" IS NULL ORDER BY \"sortTitle\"";

using bench::fail;

// One row of the list, shared between the values before and after a patch: copying a value copies pointers, and
// rows compare by content unless they are the same row.
struct SharedRow {
    std::shared_ptr<const BookRow> row;
    bool operator==(const SharedRow& other) const { return row == other.row || *row == *other.row; }
};

// The library's book list by title, patched in place by row id.
struct BookListRequest {
    using Value = std::vector<SharedRow>;
    using Changed = std::vector<BookRow>;

    DbResult<DatabaseRegion> region(Connection& c) const {
        return statementRegion(c, fmt::format("{} {}", BookRow::selection(), listClauses));
    }
    DbResult<Value> fetch(Connection& c) const {
        auto rows = BookRow::fetchAll(c, listClauses);
        if (!rows) return std::unexpected(rows.error());
        Value value;
        value.reserve(rows->size());
        for (auto& row : *rows) value.push_back({std::make_shared<const BookRow>(std::move(row))});
        return value;
    }
    std::optional<std::string_view> patchTable() const { return "books"; }
    DbResult<Changed> fetchChanged(std::span<const std::int64_t> ids, Connection& c) const {
        return BookRow::fetchAll(c, fmt::format("WHERE \"id\" IN ({})", fmt::join(ids, ",")));
    }
    Value patch(const Changed& changed, const Value& current) const {
        Value patched = current;
        for (auto& shared : patched)
            for (const auto& fresh : changed)
                if (fresh.id == shared.row->id) shared.row = std::make_shared<const BookRow>(fresh);
        return patched;
    }
    bool operator==(const BookListRequest&) const = default;
};

}  // namespace

template <>
struct std::hash<BookListRequest> {
    std::size_t operator()(const BookListRequest&) const noexcept { return 1; }
};

namespace {

// Waits for deliveries of a given kind and notes when they came.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<ObservationDelivery, std::chrono::steady_clock::time_point>> seen;

    void note(ObservationDelivery kind) {
        std::lock_guard lock(mutex);
        seen.emplace_back(kind, std::chrono::steady_clock::now());
        changed.notify_all();
    }
    // The time of the first delivery of `kind` after the first `from` ones.
    std::chrono::steady_clock::time_point await(ObservationDelivery kind, std::size_t from) {
        std::unique_lock lock(mutex);
        for (;;) {
            for (std::size_t i = from; i < seen.size(); ++i)
                if (seen[i].first == kind) return seen[i].second;
            if (changed.wait_for(lock, std::chrono::seconds(30)) == std::cv_status::timeout)
                fail("no delivery within 30 s");
        }
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

// Commit-to-delivery times of `rounds` title edits, in microseconds, for deliveries of `kind`. With user edits the
// whole fetch that follows each patch is awaited too, so that rounds don't overlap.
std::vector<double> editRounds(const std::shared_ptr<DatabasePool>& db, bool userEdits, ObservationDelivery kind) {
    auto fetches = std::make_shared<TimerQueue>();
    auto edits = userEdits ? std::make_shared<UserEdits>() : nullptr;
    Deliveries deliveries;
    auto observation = QueryObservation<BookListRequest>::make(
        BookListRequest{}, db, edits, 0, ObservationRuntime{fetches, fetches},
        [&](const QueryObservation<BookListRequest>::Result& result, ObservationDelivery delivery) {
            if (!result) fail(result.error().description());
            deliveries.note(delivery);
        });
    observation->start();
    deliveries.await(ObservationDelivery::initial, 0);

    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto before = deliveries.count();
        if (edits) edits->bump();
        const std::int64_t id = 1 + (round * 3301) % bookCount;
        auto written = db->write([&](Connection& c) {
            return c.execute("UPDATE \"books\" SET \"title\" = ? WHERE \"id\" = ?",
                             {fmt::format("Edited {} {}", userEdits, round), id});
        });
        const auto committed = std::chrono::steady_clock::now();
        if (!written) fail(written.error().description());
        const auto delivered = deliveries.await(kind, before);
        times.push_back(std::chrono::duration<double, std::micro>(delivered - committed).count());
        if (userEdits) {
            // The whole fetch that follows the patch is queued behind it; it delivers nothing when equal.
            std::promise<void> drained;
            fetches->post([&] { drained.set_value(); });
            drained.get_future().wait();
        }
    }
    observation->cancel();
    fetches->stop();
    return times;
}

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("tomery-bench-observed-{}", getpid());
    std::filesystem::remove_all(folder);
    auto opened = TomeryDatabase::open(folder);
    if (!opened) fail(opened.error().description());
    auto db = *opened;
    auto filled = db->write([](Connection& c) {
        return c.executeScript(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
            "INSERT INTO \"books\"(\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
            "\"authorSort\", \"addedAt\") SELECT '/library/' || i || '.epub', 1, 1, 'Title ' || i, "
            "printf('title %06d', (i * 7919) % {}), 'Author ' || (i % 997), 'Author ' || (i % 997), 1 FROM n",
            bookCount, bookCount));
    });
    if (!filled) fail(filled.error().description());

    const auto whole = editRounds(db, false, ObservationDelivery::fetched);
    const auto patched = editRounds(db, true, ObservationDelivery::patched);
    std::printf("%d books, %d edits each way\n", bookCount, rounds);
    bench::printRatio("median edit commit to delivery, patch vs refetch (goal <= 0.05)",
                      bench::percentile(patched, 0.5), bench::percentile(whole, 0.5), "us");
    bench::printRatio("p95 edit commit to delivery, patch vs refetch", bench::percentile(patched, 0.95),
                      bench::percentile(whole, 0.95), "us");
    db.reset();
    std::filesystem::remove_all(folder);
    return 0;
}
