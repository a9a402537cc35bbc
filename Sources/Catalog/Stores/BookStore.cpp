/*
 * Runs the SQL behind book lookups, library roots, folder scans and cover states, each public call
 * opening its own read or write on the shared DatabaseWriter. A scan compares the stamps stored
 * under a folder with the files on disk, then passes the scanned books to insertMetadata and the
 * paths it found to updateMissing. insertMetadata loads the settings once and sends each book
 * through upsertBook, which writes the row and then its tags through writeTags. These inner steps
 * take the caller's Connection, so they share its transaction and must run inside a write. Errors
 * travel back as values, and a failing step ends the callback early.
 */
#include "Catalog/Stores/BookStore.hpp"

#include "Catalog/Settings/LibrarySettings.hpp"
#include "Catalog/Settings/Setting.hpp"
#include "Catalog/Stores/BookStoreSupport.hpp"

#include <fmt/format.h>

namespace tomery::catalog {

using metadata::BookMetadata;

namespace {

// Every path under a folder, as a half-open range of texts: [prefix, limit). The prefix is the folder with one
// trailing "/", and the limit is the prefix with that "/" raised to "0", the next byte. Under the column's binary
// collation the range holds exactly the paths that start with the prefix, byte for byte: letter case counts,
// and "%", "_" and "\" are ordinary characters.
struct FolderRange {
    std::string prefix;
    std::string limit;
};

// For "/lib" this gives ["/lib/", "/lib0"). "/lib/a.epub" falls inside, while "/lib2/a.epub" sorts
// after the limit and "/lib-old/a.epub" before the prefix, since "-" comes before "/". A folder
// that already ends in "/" is not given a second one, so "/lib" and "/lib/" select the same books,
// and "/" gives ["/", "0").
FolderRange folderRange(std::string_view folder) {
    FolderRange range{std::string(folder), {}};
    if (!range.prefix.ends_with('/')) range.prefix += '/';
    range.limit = range.prefix;
    range.limit.back() = '0';
    return range;
}

// The two parameters are bound in the order prefix, limit. The scan's read and the clearing of
// missing marks share this text, so both select the same rows.
constexpr const char* underFolder = "\"path\" >= ? AND \"path\" < ?";

// Rows marked missing or deleted are included, as the query filters by path alone. The first row
// that fails to decode ends the read with its error, and no partial map is returned.
DbResult<std::unordered_map<std::string, FileStamp>> stampsUnder(Connection& c, std::string_view folder) {
    const auto range = folderRange(folder);
    std::unordered_map<std::string, FileStamp> stamps;
    auto status = c.forEachRow(
        fmt::format("SELECT \"path\", \"fileSize\", \"fileModified\" FROM \"books\" WHERE {}", underFolder),
        {range.prefix, range.limit}, [&](const Row& row) -> DbResult<void> {
            RowDecoder d(row);
            auto path = d.required<std::string>("path");
            FileStamp stamp{d.required<std::int64_t>("fileSize"), d.required<double>("fileModified")};
            // The decoded values are used only after finish() has reported that both stamp columns
            // and the path were read.
            if (auto s = d.finish(); !s) return s;
            stamps.try_emplace(std::move(path), stamp);
            return {};
        });
    if (!status) return std::unexpected(status.error());
    return stamps;
}

// The 19 placeholders are bound by position in upsertBook, so a column added here needs its
// argument at the same place there. On a conflict the row keeps its id and its "addedAt", while
// "coverState" and "isMissing" go back to 0. A null "asin" in the new data keeps the stored one,
// whereas the other details are overwritten even by null. RETURNING gives the id for an insert and
// an update alike.
constexpr const char* upsertSQL =
    "INSERT INTO \"books\"(\n"
    "  \"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", \"authorSort\", "
    "\"authorLastNameSort\",\n"
    "  \"seriesName\", \"seriesIndex\", \"publisher\", \"published\", \"language\", \"summary\", \"isbn\",\n"
    "  \"tagsText\", \"coverState\", \"addedAt\", \"isMissing\", \"authorSortName\", \"asin\"\n"
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, 0, ?, ?)\n"
    "ON CONFLICT(\"path\") DO UPDATE SET\n"
    "  \"fileSize\" = excluded.\"fileSize\", \"fileModified\" = excluded.\"fileModified\",\n"
    "  \"title\" = excluded.\"title\", \"sortTitle\" = excluded.\"sortTitle\",\n"
    "  \"author\" = excluded.\"author\", \"authorSort\" = excluded.\"authorSort\", \"authorLastNameSort\" = "
    "excluded.\"authorLastNameSort\",\n"
    "  \"seriesName\" = excluded.\"seriesName\", \"seriesIndex\" = excluded.\"seriesIndex\",\n"
    "  \"publisher\" = excluded.\"publisher\", \"published\" = excluded.\"published\",\n"
    "  \"language\" = excluded.\"language\", \"summary\" = excluded.\"summary\", \"isbn\" = excluded.\"isbn\",\n"
    "  \"tagsText\" = excluded.\"tagsText\", \"coverState\" = 0, \"isMissing\" = 0, \"authorSortName\" = "
    "excluded.\"authorSortName\",\n"
    "  \"asin\" = coalesce(excluded.\"asin\", \"asin\")\n"
    "RETURNING \"id\"";

}  // namespace

BookStore::BookStore(std::shared_ptr<DatabaseWriter> database)
    : edits_(std::make_shared<UserEdits>()), database_(std::move(database)) {}

DbResult<std::optional<Book>> BookStore::book(std::int64_t bookID) {
    return database_->read([&](Connection& c) { return Book::fetchOne(c, bookID); });
}

// A failed read is the outer error; an unknown id is a success holding no value.
DbResult<std::optional<std::filesystem::path>> BookStore::fileURL(std::int64_t bookID) {
    auto found = book(bookID);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>{std::filesystem::path((*found)->path)};
}

// The query returns rows in no promised order, so they go into a map first and the result is built
// by walking `bookIDs`. With ids {7, 3, 7} and no row for 3, the result holds 7 twice.
DbResult<std::vector<std::pair<std::int64_t, std::filesystem::path>>> BookStore::fileURLs(
    const std::vector<std::int64_t>& bookIDs) {
    std::vector<std::pair<std::int64_t, std::filesystem::path>> urls;
    if (bookIDs.empty()) return urls;
    std::unordered_map<std::int64_t, std::string> paths;
    auto status = database_->read([&](Connection& c) {
        // The ids travel as one JSON array in a single parameter, so the length of the list does
        // not run into SQLite's limit on bound variables.
        return c.forEachRow("SELECT \"id\", \"path\" FROM \"books\" WHERE \"id\" IN (SELECT \"value\" FROM json_each(?))",
                            {support::idsJSON(bookIDs)}, [&](const Row& row) -> DbResult<void> {
                                RowDecoder d(row);
                                auto id = d.required<std::int64_t>("id");
                                auto path = d.required<std::string>("path");
                                if (auto s = d.finish(); !s) return s;
                                paths.try_emplace(id, std::move(path));
                                return {};
                            });
    });
    if (!status) return std::unexpected(status.error());
    for (const auto id : bookIDs)
        if (auto it = paths.find(id); it != paths.end()) urls.emplace_back(id, it->second);
    return urls;
}

DbResult<void> BookStore::addLibraryRoot(std::string_view folder) {
    return database_->write([&](Connection& c) {
        // The folder is stored exactly as given, and removeLibraryRoot compares the same text: a
        // root added as "/lib" is not removed by "/lib/".
        return c.execute("INSERT OR IGNORE INTO \"libraryRoots\"(\"path\") VALUES (?)", {folder});
    });
}

DbResult<std::vector<std::string>> BookStore::libraryRoots() {
    return database_->read([&](Connection& c) -> DbResult<std::vector<std::string>> {
        std::vector<std::string> roots;
        auto status = c.forEachRow("SELECT \"path\" FROM \"libraryRoots\"", {}, [&](const Row& row) -> DbResult<void> {
            auto path = row.get<std::string>("path");
            if (!path) return std::unexpected(path.error());
            roots.push_back(std::move(*path));
            return {};
        });
        if (!status) return std::unexpected(status.error());
        return roots;
    });
}

DbResult<void> BookStore::removeLibraryRoot(std::string_view folder) {
    return database_->write(
        [&](Connection& c) { return c.execute("DELETE FROM \"libraryRoots\" WHERE \"path\" = ?", {folder}); });
}

DbResult<std::unordered_map<std::string, FileStamp>> BookStore::fileStamps(std::string_view folder) {
    return database_->read([&](Connection& c) { return stampsUnder(c, folder); });
}

// The missing paths are worked out from a read that ends before the write begins. If the catalog
// has a, b and c under the folder and `found` holds a and c, only b is marked. An empty `found`
// marks every book read under the folder, so pass it only after a scan that really completed.
DbResult<void> BookStore::updateMissing(std::string_view folder, const std::unordered_set<std::string>& found) {
    auto stamps = fileStamps(folder);
    if (!stamps) return std::unexpected(stamps.error());
    std::vector<std::string> missing;
    for (const auto& [path, stamp] : *stamps)
        if (!found.contains(path)) missing.push_back(path);
    const auto range = folderRange(folder);
    return database_->write([&](Connection& c) -> DbResult<void> {
        // Clearing has to come before marking, because in the reverse order it would wipe the
        // marks just set. The test for "isMissing" = 1 leaves rows without a mark untouched.
        if (auto s = c.execute(fmt::format("UPDATE \"books\" SET \"isMissing\" = 0 WHERE \"isMissing\" = 1 AND {}",
                                           underFolder),
                               {range.prefix, range.limit});
            !s)
            return s;
        for (const auto& path : missing)
            if (auto s = c.execute("UPDATE \"books\" SET \"isMissing\" = 1 WHERE \"path\" = ?", {path}); !s) return s;
        return {};
    });
}

// An empty list returns before a write transaction is opened. Otherwise one failing book ends the
// callback with its error, and the books before it are not kept either.
DbResult<void> BookStore::insertMetadata(const std::vector<ImportedBook>& books, double addedAt) {
    if (books.empty()) return {};
    return database_->write([&](Connection& c) -> DbResult<void> {
        // Settings are read inside the write, so all books of the batch get the same default
        // language and sort rules.
        auto texts = settingsTexts(c);
        if (!texts) return std::unexpected(texts.error());
        const auto language = texts->find("defaultLanguage");
        const std::string defaultLanguage = language == texts->end() ? std::string() : language->second;
        const SortRules rules(*texts);
        for (const auto& scanned : books) {
            // The default language is applied to a copy, which leaves the caller's books
            // unchanged.
            ImportedBook book = scanned;
            book.metadata = book.metadata.withDefaultLanguage(defaultLanguage);
            if (auto id = upsertBook(c, book, rules, addedAt); !id) return std::unexpected(id.error());
        }
        return {};
    });
}

DbResult<std::int64_t> BookStore::upsertBook(Connection& c, const ImportedBook& book, const SortRules& rules,
                                             double addedAt) {
    const BookMetadata& m = book.metadata;
    // A book without a title takes one derived from its path. The sort keys are built from this
    // same text, so the stored title and its key agree.
    const std::string title = m.title ? *m.title : support::fileTitle(book.path);
    const auto keys = SortRules::sortKeys(title, m.authors, rules);
    auto id = c.fetchValue<std::int64_t>(
        upsertSQL, {book.path, book.stamp.size, book.stamp.modified, title, keys.sortTitle, support::authorText(m),
                    keys.authorSort, keys.authorLastNameSort, m.seriesName, m.seriesIndex, m.publisher, m.published,
                    m.language, m.summary, m.isbn, support::tagsText(m), addedAt, support::firstSortName(m), m.asin});
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::unexpected(DatabaseError::misuse("The book's row id did not come back."));
    // Tags come last because their links need the row id, which for a new book exists only after
    // the upsert.
    if (auto s = writeTags(c, m.tags, **id); !s) return std::unexpected(s.error());
    return **id;
}

// Old links are removed first, so an empty list leaves the book without tags. Rows in "tags" stay
// even when no book links to them any more. The "tagsText" column is not touched here; a caller
// that changes tags has to store it separately, as upsertBook does.
DbResult<void> BookStore::writeTags(Connection& c, const std::vector<std::string>& tags, std::int64_t bookID) {
    if (auto s = c.execute("DELETE FROM \"bookTags\" WHERE \"bookID\" = ?", {bookID}); !s) return s;
    for (const auto& name : tags) {
        if (auto s = c.execute("INSERT OR IGNORE INTO \"tags\"(\"name\") VALUES (?)", {name}); !s) return s;
        // The tag's id is looked up by name because the ignored insert of an existing tag yields
        // no new id. A name repeated in the list finds its link already present and adds nothing.
        if (auto s = c.execute("INSERT OR IGNORE INTO \"bookTags\"(\"bookID\", \"tagID\")\n"
                               "SELECT ?, \"id\" FROM \"tags\" WHERE \"name\" = ?",
                               {bookID, name});
            !s)
            return s;
    }
    return {};
}

DbResult<std::unordered_map<std::string, std::string>> BookStore::settingsTexts(Connection& c) {
    auto rows = Setting::fetchAll(c);
    if (!rows) return std::unexpected(rows.error());
    return LibrarySettings::textsFromRows(*rows);
}

// A book stays in this list until setCoverState gives it a state other than pending, and it can
// return when upsertBook resets the row.
DbResult<std::vector<BookStore::CoverRequest>> BookStore::coverRequests() {
    return database_->read([&](Connection& c) -> DbResult<std::vector<CoverRequest>> {
        std::vector<CoverRequest> requests;
        auto status = c.forEachRow(
            "SELECT \"id\", \"path\" FROM \"books\" WHERE \"coverState\" = ? AND \"isMissing\" = 0 AND "
            "\"deletedAt\" IS NULL",
            {CoverState::pending}, [&](const Row& row) -> DbResult<void> {
                RowDecoder d(row);
                CoverRequest request{d.required<std::int64_t>("id"), d.required<std::string>("path")};
                if (auto s = d.finish(); !s) return s;
                requests.push_back(std::move(request));
                return {};
            });
        if (!status) return std::unexpected(status.error());
        return requests;
    });
}

// All states are written in one transaction, in list order: a repeated id ends with its last
// state, and an id without a row changes nothing and is no error.
DbResult<void> BookStore::setCoverState(const std::vector<std::pair<std::int64_t, CoverState>>& states) {
    if (states.empty()) return {};
    return database_->write([&](Connection& c) -> DbResult<void> {
        for (const auto& [id, state] : states)
            if (auto s = c.execute("UPDATE \"books\" SET \"coverState\" = ? WHERE \"id\" = ?", {state, id}); !s)
                return s;
        return {};
    });
}

}  // namespace tomery::catalog
