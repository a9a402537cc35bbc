// edit_books on 5,000 books, against the same edits written by the book store directly, in one run:
//   1. the whole job "Editing 5,000 books" from the call to its end, against 100 batches of 50 books through
//      BookStore::updateDetailsOfBooks on the calling thread (goal: ratio at most 1.2);
//   2. the longest wait of a small write made meanwhile (one row of a table of its own, again and again), against
//      the median time of one 50-book batch (goal: ratio at most 1.5): the job holds the catalog one batch at a
//      time. The same probe beside the direct batches shows what the machine and the catalog add on their own, and
//      the slowest of a round's direct batches how far one batch strays from the median by itself (a write that
//      arrives during that batch waits for all of it).
// The library files are left out of both sides (the books have no files to rewrite).
#include "Assistant/AssistantServices.hpp"
#include "Assistant/EditBooksTool.hpp"
#include "Catalog/Database/Connection.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Metadata/BookMetadata.hpp"

#include "BenchSupport.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace tomery;
using namespace std::chrono_literals;

namespace {

constexpr int books = 5000;
constexpr int rounds = 5;

double median(std::vector<double> values) { return bench::percentile(std::move(values), 0.5); }

// Writes one small row again and again while it lives; the longest of those writes, waiting included.
class WriteProbe {
public:
    explicit WriteProbe(catalog::DatabasePool& db)
        : thread_([this, &db](std::stop_token stop) {
              std::int64_t n = 0;
              while (!stop.stop_requested()) {
                  bench::Stopwatch wait;
                  (void)db.write([&](catalog::Connection& c) { return c.execute("INSERT INTO benchProbe VALUES (?)", {++n}); });
                  longest_ = std::max(longest_.load(), wait.seconds());
                  std::this_thread::sleep_for(200us);
              }
          }) {}
    double stop() {
        thread_.request_stop();
        thread_.join();
        return longest_;
    }

private:
    std::atomic<double> longest_{0};
    std::jthread thread_;
};

std::int64_t jobState(catalog::DatabasePool& db, std::int64_t job) {
    auto state = db.read([&](catalog::Connection& c) {
        return c.fetchValue<std::int64_t>("SELECT state FROM jobs WHERE id = ?", {job});
    });
    return state && *state ? **state : -1;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/tomery-edit-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path folder(pattern);
    int status = 0;
    {
        libraryfs::Engine::Setup setup;
        setup.folder = folder;
        auto opened = libraryfs::Engine::open(setup);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().description().c_str());
            return 1;
        }
        auto engine = *opened;
        auto& db = *engine.database();
        auto filled = db.write([](catalog::Connection& c) {
            return c.executeScript(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 5000) "
                "INSERT INTO books (path, fileSize, fileModified, title, sortTitle, author, authorSort, addedAt) "
                "SELECT '/books/' || i || '.epub', 1000, 1.5, 'Title ' || i, 'Title ' || i, 'Author ' || (i % 97), "
                "'Author', 1700000000 + i FROM n; CREATE TABLE benchProbe (n INTEGER)");
        });
        if (!filled) {
            std::fprintf(stderr, "%s\n", filled.error().description().c_str());
            return 1;
        }
        auto services = assistant::AssistantServices::fromEngine(engine, {}, nullptr, {}, {});
        services.files = nullptr;
        const auto tool = assistant::editBooksSchema(services);
        std::vector<std::int64_t> ids;
        for (std::int64_t id = 1; id <= books; ++id) ids.push_back(id);

        std::vector<double> direct, job, batch, longestWrite, longestDirectWrite, longestBatch;
        for (int round = 0; round < rounds; ++round) {
            const std::string directPublisher = "Direct " + std::to_string(round);
            WriteProbe directProbe(db);
            double slowest = 0;
            bench::Stopwatch whole;
            for (std::size_t start = 0; start < ids.size(); start += 50) {
                const std::vector<std::int64_t> slice(ids.begin() + static_cast<long>(start),
                                                      ids.begin() + static_cast<long>(start + 50));
                bench::Stopwatch one;
                auto written = engine.books()->updateDetailsOfBooks(
                    slice, [&](const catalog::Book& book)
                               -> std::expected<std::optional<metadata::BookMetadata>, catalog::DatabaseError> {
                        auto details = book.metadata();
                        details.publisher = directPublisher;
                        return std::optional(details);
                    });
                batch.push_back(one.seconds());
                slowest = std::max(slowest, batch.back());
                if (!written || written->size() != slice.size()) status = 1;
            }
            direct.push_back(whole.seconds());
            longestDirectWrite.push_back(directProbe.stop());
            longestBatch.push_back(slowest);

            const std::string toolPublisher = "Tool " + std::to_string(round);
            WriteProbe probe(db);
            bench::Stopwatch timed;
            const auto reply = tool.call(assistant::Arguments{
                *assistant::JSON::object({{"where", "SELECT id FROM books"},
                                          {"expect", books},
                                          {"publisher", toolPublisher}})
                     .objectValue()});
            const auto text = *reply.member("content")->arrayValue()->at(0).member("text")->stringValue();
            const auto answer = assistant::JSON::decode(text);
            const auto* id = answer ? answer->member("job") : nullptr;
            if (!id) {
                std::fprintf(stderr, "edit_books: %s\n", text.c_str());
                probe.stop();
                status = 1;
                break;
            }
            while (jobState(db, *id->integerValue()) == 0) std::this_thread::sleep_for(200us);
            job.push_back(timed.seconds());
            longestWrite.push_back(probe.stop());
        }
        std::printf("edit_books, %d books, %d rounds (medians)\n", books, rounds);
        bench::printRatio("job of 5,000 books vs BookStore batches", median(job) * 1000, median(direct) * 1000, "ms");
        bench::printRatio("longest small write meanwhile vs one batch", median(longestWrite) * 1000,
                          median(batch) * 1000, "ms");
        bench::printRatio("  the same beside the BookStore batches", median(longestDirectWrite) * 1000,
                          median(batch) * 1000, "ms");
        bench::printRatio("  the slowest of a round's batches", median(longestBatch) * 1000, median(batch) * 1000, "ms");
        engine.stop();
    }
    std::filesystem::remove_all(folder);
    return status;
}
