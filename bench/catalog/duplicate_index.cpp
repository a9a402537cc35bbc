// Loading the duplicate index of a generated library (books with files and hashes, plus skipped import events),
// against reading the same rows without building anything; then deciding offers by every rule, against the same
// offers decided by file hashes alone.
// Usage: bench_catalog_duplicate_index [books, default 50000] [skipped events, default 10000] [decisions, default 50000]
#include "BenchSupport.hpp"
#include "CatalogBench.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Stores/ImportLog.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>

using namespace tomery::catalog;
namespace fs = std::filesystem;

namespace {

// Some entries hold accented letters, so part of the generated titles is not plain ASCII.
const char* words[] = {"night", "river", "garden", "stone", "café", "winter", "letters", "empire", "silence",
                       "harbour", "Zoë", "mirror", "forest", "glass", "summer", "crown", "shadow", "road"};
const char* names[] = {"Jane Doe", "John Roe", "Ann Poe", "Émile Zola", "Kim Sun", "Bo Lee", "Ida Nord", "Li Wei"};
const char* formats[] = {"epub", "azw3", "mobi", "pdf"};

// Draws once for the article and once for each word, so about one phrase in three starts with "The
// ". An extra draw here would shift everything generated after it from the same generator.
std::string phrase(std::mt19937& rng, int count) {
    std::string out = rng() % 3 == 0 ? "The " : "";
    for (int i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += words[rng() % std::size(words)];
    }
    return out;
}

using bench::fail;

// Both lists are indexed by the book's number in fill, counted from 0, which also determines its
// file hash; main relies on this to build offers for a known book.
struct Generated {
    std::vector<std::string> titles, authors;
};

// The fixed seed gives the same library on every run with the same arguments. Any failed write
// ends the benchmark through fail.
Generated fill(DatabaseWriter& db, int books, int skipped) {
    Generated g;
    std::mt19937 rng(7);
    // One transaction holds at most 1,000 books: 2,500 books are written as 1,000, 1,000 and 500.
    for (int start = 0; start < books; start += 1000) {
        auto written = db.write([&](Connection& c) -> DbResult<void> {
            for (int i = start; i < std::min(books, start + 1000); ++i) {
                // Two to four words followed by the book's number, which keeps titles distinct
                // even when the words repeat.
                const std::string title = phrase(rng, 2 + static_cast<int>(rng() % 3)) + " " + std::to_string(i);
                const std::string author = names[rng() % std::size(names)];
                const std::string format = formats[rng() % std::size(formats)];
                const std::string path = fmt::format("/library/{}/{}.{}", author, i, format);
                g.titles.push_back(title);
                g.authors.push_back(author);
                // Every fifth book, starting with number 0, is French and the others are English.
                // The ISBN is 978 and the number padded to ten digits, so book 42 gets
                // 9780000000042.
                if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                       "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\", \"isManaged\", "
                                       "\"language\", \"isbn\") VALUES (?, 1, 1.0, ?, ?, ?, ?, 1.0, 1, ?, ?)",
                                       {path, title, title, author, author, i % 5 ? "en" : "fr",
                                        fmt::format("978{:010}", i)});
                    !s)
                    return s;
                // Taken before the next INSERT, which would replace it with the id of the file
                // row.
                const auto id = c.lastInsertedRowID();
                // The hash is the book's number as 64 hexadecimal digits: book 255 gets 62 zeros
                // and "ff". The offers in main repeat this format to hit a stored file, so the two
                // must change together.
                if (auto s = c.execute("INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", "
                                       "\"modified\", \"sourceHash\") VALUES (?, ?, ?, 1, 1.0, ?)",
                                       {id, format, path, fmt::format("{:064x}", i)});
                    !s)
                    return s;
            }
            return {};
        });
        if (!written) fail(written.error());
    }
    auto events = db.write([&](Connection& c) -> DbResult<void> {
        for (int i = 0; i < skipped; ++i) {
            // Numbers from 0 to books - 1 are shifted by one to match row ids that start at 1.
            const std::int64_t book = 1 + static_cast<std::int64_t>(rng() % books);
            // Each event carries two 64-character hashes separated by a newline. Their "skip"
            // prefix is not hexadecimal, so they cannot equal the hash of a book file. Outcome 2
            // is the value that the baseline query in main selects.
            if (auto s = c.execute("INSERT INTO \"importEvents\" (\"jobID\", \"outcome\", \"title\", \"sourcePaths\", "
                                   "\"bookID\", \"hashes\", \"createdAt\") VALUES (1, 2, 't', '/in/x', ?, ?, 1.0)",
                                   {book, fmt::format("skip{:060x}\nskipb{:059x}", i, i)});
                !s)
                return s;
        }
        return {};
    });
    if (!events) fail(events.error());
    return g;
}

}  // namespace

int main(int argc, char** argv) {
    const int books = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int skipped = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int decisions = argc > 3 ? std::atoi(argv[3]) : 50000;

    // mkdtemp replaces the X characters in place, hence the writable string; the folder's final
    // name is in pattern only after the call succeeds.
    std::string pattern = (fs::temp_directory_path() / "tomery-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path folder = pattern;
    {
        // The database, the log and the index live in this inner block, so they are destroyed
        // before the folder is removed.
        auto opened = TomeryDatabase::open(folder);
        if (!opened) fail(opened.error());
        auto db = *opened;
        const Generated g = fill(*db, books, skipped);
        ImportLog log(db);

        // Baseline: the loader's three queries, rows stepped and their columns read, nothing built.
        bench::Stopwatch watch;
        std::size_t bytes = 0;
        auto raw = db->read([&](Connection& c) -> DbResult<void> {
            // These must stay in step with the queries behind duplicateIndex; otherwise the ratio
            // would compare the reading of different rows.
            for (const char* sql : {"SELECT f.\"bookID\", f.\"format\", f.\"sourceHash\" FROM \"bookFiles\" f JOIN "
                                    "\"books\" b ON b.\"id\" = f.\"bookID\" WHERE b.\"isManaged\" = 1 AND b.\"deletedAt\" IS NULL",
                                    "SELECT \"id\", \"title\", \"author\", \"language\", \"isbn\", \"path\" FROM \"books\" "
                                    "WHERE \"isManaged\" = 1 AND \"isMissing\" = 0 AND \"deletedAt\" IS NULL",
                                    "SELECT \"bookID\", \"hashes\" FROM \"importEvents\" WHERE \"outcome\" = 2"}) {
                auto s = c.forEachRow(sql, {}, [&](const Row& row) -> DbResult<void> {
                    // Adding up the text sizes makes the loop use every text it reads, and the sum
                    // is printed with the library's figures.
                    for (std::size_t i = 0; i < row.size(); ++i)
                        if (auto t = row[i].text()) bytes += t->size();
                    return {};
                });
                if (!s) return s;
            }
            return {};
        });
        if (!raw) fail(raw.error());
        const double rawSeconds = watch.seconds();

        watch.restart();
        auto loaded = log.duplicateIndex();
        if (!loaded) fail(loaded.error());
        const double loadSeconds = watch.seconds();
        // A reference into loaded, which therefore has to outlive all the decisions below.
        const DuplicateIndex& index = *loaded;
        fmt::print("library: {} books, {} skipped events; index holds {} books, {} hashes ({} bytes read raw)\n", books,
                   skipped, index.books().size(), index.byHash().size(), bytes);
        bench::printRatio("loading the index (ms)", loadSeconds * 1000, rawSeconds * 1000, "ms");

        // Offers: a third the same file, a third another format of a known work, a third new.
        std::mt19937 rng(11);
        std::vector<DuplicateIndex::Candidate> offers;
        offers.reserve(decisions);
        for (int i = 0; i < decisions; ++i) {
            const int book = static_cast<int>(rng() % books);
            DuplicateIndex::Candidate c;
            c.titleIsReal = true;
            switch (i % 3) {
                case 0:
                    c.title = g.titles[book];
                    // Spelled exactly as fill stored it, so this offer can be recognised by its
                    // hash alone.
                    c.files = {{"epub", fmt::format("{:064x}", book)}};
                    break;
                case 1:
                    // The changed title and a hash that no stored file has leave title, author and
                    // language as the only links to the known book.
                    c.title = g.titles[book] + " (Hardcover)";
                    c.author = g.authors[book];
                    c.language = "en";
                    c.files = {{"azw3", fmt::format("new{:061x}", i)}};
                    break;
                default:
                    // Nothing here repeats a library book's identifiers: library titles end in a
                    // number, library ISBNs start with 978, and "fresh" is not hexadecimal.
                    c.title = phrase(rng, 3) + " new";
                    c.author = names[rng() % std::size(names)];
                    c.isbn = fmt::format("979{:010}", i);
                    c.files = {{"pdf", fmt::format("fresh{:059x}", i)}};
            }
            offers.push_back(std::move(c));
        }

        watch.restart();
        std::size_t hashOnly = 0;
        // Counts the offers that are not new. Those with i % 3 == 0 carry a stored hash, which
        // makes 16,667 of the default 50,000.
        for (const auto& offer : offers) hashOnly += index.decide(offer, false).isNew() ? 0 : 1;
        const double hashSeconds = watch.seconds();

        watch.restart();
        std::size_t matched = 0;
        // The same offers in the same order, so the two passes differ only in the flag given to
        // decide.
        for (const auto& offer : offers) matched += index.decide(offer, true).isNew() ? 0 : 1;
        const double fullSeconds = watch.seconds();

        fmt::print("decisions: {} offers, {} matched by every rule, {} by file hash alone\n", decisions, matched, hashOnly);
        // These are rates, so a higher number is faster, whereas in the loading line above a lower
        // one is.
        bench::printRatio("decisions per second, every rule", decisions / fullSeconds, decisions / hashSeconds, "dec/s");
    }
    fs::remove_all(folder);
    return 0;
}
