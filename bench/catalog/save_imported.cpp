// Saving imported books: 50,000 generated books in batches of 200 through BookStore::saveImported, against plain
// INSERTs of the same rows (books and their files) in batches of the same size, on a fresh catalog each.
#include "BenchSupport.hpp"
#include "CatalogBench.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Stores/BookStore.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tomery::catalog;
using tomery::metadata::BookAuthor;

namespace {

// Compares the store's import path with bare inserts of the same generated books, reporting books
// per second for each. The books are built once, up front, and both sides read the same list in
// the same order. Each side has its own catalog, opened before its clock starts, and the first is
// closed and deleted before the second is created.
constexpr int bookCount = 50'000;
// Must divide bookCount exactly, as the loops below take full batches without checking the end:
// 50,000 / 200 gives 250 batches.
constexpr int batchSize = 200;

// Depends on the number alone, so the data is the same in every run. The source id, path and hash
// are distinct for each book, while the remainders make books share values: about 50 books to an
// author, 160 to a series and 1,000 to a numbered tag.
ManagedBook generated(int i) {
    ManagedBook b;
    b.sourceID = fmt::format("source-{}", i);
    b.sourcePaths = {fmt::format("/incoming/{}.epub", i)};
    // The hash is the book number as 64 hexadecimal digits with leading zeros, so book 255 ends in
    // "ff" and no two books look like the same file.
    b.files = {BookFileInfo{"epub", fmt::format("/library/Author {}/Title {}.epub", i % 997, i),
                            FileStamp{100'000 + i, 1.7e9 + i}, fmt::format("{:064x}", i)}};
    b.metadata.title = fmt::format("The Title {}", i);
    b.metadata.authors = {BookAuthor(fmt::format("Jane Author{}", i % 997))};
    b.metadata.seriesName = fmt::format("Series {}", i % 311);
    b.metadata.seriesIndex = i % 12;
    b.metadata.language = "en";
    b.metadata.summary = fmt::format("A generated summary of book {} with a few words in it.", i);
    b.metadata.tags = {fmt::format("tag{}", i % 50), "fiction"};
    b.addedAt = 1.7e9;
    return b;
}

// The process id keeps two runs at the same time apart, and the name separates the two sides of
// one run. Anything left by an earlier process with the same id is deleted; the folder itself is
// not created here.
std::filesystem::path freshFolder(const char* name) {
    auto folder = std::filesystem::temp_directory_path() / fmt::format("tomery-bench-{}-{}", getpid(), name);
    std::filesystem::remove_all(folder);
    return folder;
}

using bench::fail;

}  // namespace

int main() {
    std::vector<ManagedBook> books;
    books.reserve(bookCount);
    // Done before either stopwatch is used, so formatting the text is charged to neither side.
    for (int i = 0; i < bookCount; ++i) books.push_back(generated(i));

    // Baseline: the same rows with plain INSERT statements, no lookups, sort keys or tags.
    const auto baseFolder = freshFolder("baseline");
    auto base = TomeryDatabase::open(baseFolder);
    if (!base) fail(base.error());
    bench::Stopwatch watch;
    for (int start = 0; start < bookCount; start += batchSize) {
        auto s = (*base)->write([&](Connection& c) -> DbResult<void> {
            for (int i = start; i < start + batchSize; ++i) {
                const auto& b = books[i];
                // The title and author are bound twice, standing in for their sort forms, and the
                // tags are a constant, so the baseline pays for storing rows and not for deriving
                // values.
                if (auto r = c.execute(
                        "INSERT INTO \"books\"(\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
                        "\"author\", \"authorSort\", \"seriesName\", \"seriesIndex\", \"language\", \"summary\", "
                        "\"tagsText\", \"addedAt\", \"sourceID\", \"isManaged\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                        "?, ?, ?, ?, 1)",
                        {b.files[0].path, b.files[0].stamp.size, b.files[0].stamp.modified, *b.metadata.title,
                         *b.metadata.title, b.metadata.authors[0].name, b.metadata.authors[0].name,
                         b.metadata.seriesName, b.metadata.seriesIndex, b.metadata.language, b.metadata.summary,
                         "tags", b.addedAt, b.sourceID});
                    !r)
                    return r;
                // Must be read before the next insert, which would replace it with the id of the
                // file row. The file row needs the book's id.
                const auto id = c.lastInsertedRowID();
                if (auto r = c.execute("INSERT INTO \"bookFiles\"(\"bookID\", \"format\", \"path\", \"size\", "
                                       "\"modified\", \"sourceHash\") VALUES (?, ?, ?, ?, ?, ?)",
                                       {id, b.files[0].format, b.files[0].path, b.files[0].stamp.size,
                                        b.files[0].stamp.modified, b.files[0].sourceHash});
                    !r)
                    return r;
            }
            return {};
        });
        if (!s) fail(s.error());
    }
    const double baseline = bookCount / watch.seconds();
    // Lets go of the catalog before its folder is deleted on the next line.
    base->reset();
    std::filesystem::remove_all(baseFolder);

    const auto storeFolder = freshFolder("store");
    auto pool = TomeryDatabase::open(storeFolder);
    if (!pool) fail(pool.error());
    BookStore store(*pool);
    // Restarted after the catalog is open and the store is built, to match the baseline, whose
    // clock also starts after opening.
    watch.restart();
    for (int start = 0; start < bookCount; start += batchSize) {
        // Copies the batch's 200 books into a vector of their own for the call. The copy falls
        // inside the measured time, whereas the baseline reads the books in place.
        std::vector<ManagedBook> batch(books.begin() + start, books.begin() + start + batchSize);
        auto saved = store.saveImported(batch);
        if (!saved) fail(saved.error());
    }
    const double measured = bookCount / watch.seconds();
    pool->reset();
    std::filesystem::remove_all(storeFolder);

    std::printf("%d generated books, batches of %d\n", bookCount, batchSize);
    // Both figures are rates, so higher is faster, and the plain inserts are the baseline.
    bench::printRatio("saveImported vs plain INSERT", measured, baseline, "books/s");
    return 0;
}
