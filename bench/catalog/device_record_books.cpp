// Recording what a device holds: 100,000 library books and a device reporting 10,000 files (80 % matched by title,
// 10 % by copy records, 10 % unknown), through DeviceStore::recordBooks, against plain INSERTs of the same rows in
// transactions of 250, in the same run, each side over several rounds taken in turns. Also prints the number of write
// transactions and the longest one in the last round.
#include "BenchSupport.hpp"
#include "CatalogBench.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Stores/DeviceStore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>
#include <unistd.h>

using namespace tomery::catalog;

namespace {

constexpr int libraryBooks = 100'000;
constexpr int deviceFiles = 10'000;

using bench::fail;

std::shared_ptr<DatabasePool> freshCatalog(const char* name) {
    auto folder = std::filesystem::temp_directory_path() / fmt::format("tomery-bench-{}-{}", getpid(), name);
    std::filesystem::remove_all(folder);
    auto db = TomeryDatabase::open(folder);
    if (!db) fail(db.error().description());
    auto filled = (*db)->write([](Connection& c) {
        return c.executeScript(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
            "INSERT INTO \"books\"(\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
            "\"authorSort\", \"addedAt\") SELECT '/library/' || i || '.epub', 1, 1, 'Title ' || i, 'Title ' || i, "
            "'Author ' || (i % 997), 'Author ' || (i % 997), 1 FROM n",
            libraryBooks));
    });
    if (!filled) fail(filled.error().description());
    return *db;
}

// Writes of the device's file list: how many, and the longest from BEGIN to the commit callback.
class WriteClock : public TransactionObserver {
public:
    std::atomic<int> commits{0};
    double longest = 0;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    std::mutex lock;

    void databaseDidChangeRow(const RowChange&) override {}
    void databaseDidCommit(const DatabaseChanges& changes) override {
        if (!changes.touches("deviceBooks")) return;
        ++commits;
        std::lock_guard guard(lock);
        const auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, std::chrono::duration<double>(now - began).count());
        began = now;
    }
};

}  // namespace

int main() {
    std::vector<FoundBook> found;
    for (int i = 0; i < deviceFiles; ++i) {
        const int kind = i % 10;
        const std::string title = kind < 8 ? fmt::format("Title {}", i * 7 + 1) : fmt::format("Unknown {}", i);
        found.push_back({fmt::format("documents/file-{}.azw3", i), title,
                         kind < 8 ? fmt::format("Author {}", (i * 7 + 1) % 997) : "", 0.25, 1.7e9, false});
    }

    // Baseline: the same rows, plain INSERTs, 250 to a transaction.
    auto plain = freshCatalog("plain");
    auto device = DeviceStore(plain).recordConnection("serial", "kindle", "Reader", 1);
    if (!device) fail(device.error().description());
    // Both catalogs carry the same commit observer, as the app's catalog carries its own.
    auto plainClock = std::make_shared<WriteClock>();
    if (auto added = plain->addTransactionObserver(plainClock); !added) fail(added.error().description());

    auto db = freshCatalog("store");
    DeviceStore store(db);
    auto reader = store.recordConnection("serial", "kindle", "Reader", 1);
    if (!reader) fail(reader.error().description());
    auto owner = db->write([&](Connection& c) {
        return c.execute("UPDATE \"devices\" SET \"personID\" = 1 WHERE \"id\" = ?", {reader->device.id});
    });
    if (!owner) fail(owner.error().description());
    auto copies = db->write([&](Connection& c) -> DbResult<void> {
        for (int i = 8; i < deviceFiles; i += 10)
            if (auto s = c.execute("INSERT INTO \"deviceCopies\" VALUES (?, ?, ?, 1)",
                                   {i + 1, reader->device.id, fmt::format("documents/file-{}.azw3", i)});
                !s)
                return s;
        return {};
    });
    if (!copies) fail(copies.error().description());
    auto clock = std::make_shared<WriteClock>();
    if (auto added = db->addTransactionObserver(clock); !added) fail(added.error().description());

    // Each side runs several rounds from the same starting state, taking turns so that both meet the same load on
    // the machine; the medians are compared.
    constexpr int rounds = 5;
    std::vector<double> plainTimes, storeTimes;
    std::optional<ConnectionRecord> record;
    for (int round = 0; round < rounds; ++round) {
        // Plain INSERTs.
        if (auto cleared = plain->write([&](Connection& c) { return c.execute("DELETE FROM \"deviceBooks\""); });
            !cleared)
            fail(cleared.error().description());
        bench::Stopwatch plainWatch;
        for (std::size_t start = 0; start < found.size(); start += DeviceStore::chunkSize) {
            auto done = plain->write([&](Connection& c) -> DbResult<void> {
                for (std::size_t i = start; i < std::min(start + DeviceStore::chunkSize, found.size()); ++i) {
                    const auto& b = found[i];
                    if (auto s = c.execute(
                            "INSERT INTO \"deviceBooks\"(\"deviceID\", \"path\", \"bookID\", \"title\", "
                            "\"author\", \"fraction\", \"lastReadAt\", \"fromStore\") VALUES (?, ?, NULL, ?, ?, ?, ?, 0)",
                            {device->device.id, b.path, b.title, b.author, b.fraction, b.lastReadAt});
                        !s)
                        return s;
                }
                return {};
            });
            if (!done) fail(done.error().description());
        }
        plainTimes.push_back(plainWatch.seconds());

        // The store.
        if (auto cleared = db->write([&](Connection& c) {
                return c.executeScript("DELETE FROM \"deviceBooks\"; DELETE FROM \"readingProgress\";");
            });
            !cleared)
            fail(cleared.error().description());
        clock->commits = 0;
        clock->longest = 0;
        bench::Stopwatch watch;
        clock->began = std::chrono::steady_clock::now();
        auto recorded = store.recordBooks(reader->device.id, found, true, false, 2);
        storeTimes.push_back(watch.seconds());
        if (!recorded) fail(recorded.error().description());
        record = std::move(*recorded);
    }
    const double baseline = bench::percentile(plainTimes, 0.5);
    const double measured = bench::percentile(storeTimes, 0.5);

    std::printf("device files %d, matched %lld, progress rows %lld\n", deviceFiles,
                static_cast<long long>(record->inTomery), static_cast<long long>(record->progressed));
    bench::printRatio("recordBooks vs plain INSERTs (250 a transaction), median", measured * 1000, baseline * 1000, "ms");
    std::printf("write transactions %d, longest %.1f ms\n", clock->commits.load(), clock->longest * 1000);
    return 0;
}
