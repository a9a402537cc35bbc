// The book store's managed books: import writes, a book's files, details writes, rewritten files and moves.
#include "Catalog/Stores/BookStore.hpp"

#include "Catalog/Settings/TextFolding.hpp"
#include "Catalog/Stores/BookStoreSupport.hpp"

#include <algorithm>
#include <cerrno>

namespace tomery::catalog {

using metadata::BookAuthor;
using metadata::BookMetadata;

namespace {

// Takes 22 bound values in the order saveManagedBook lists them; the last two columns are fixed,
// so a new row starts out managed and not missing.
constexpr const char* insertManagedSQL =
    "INSERT INTO \"books\"(\n"
    "  \"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", \"authorSort\", "
    "\"authorLastNameSort\",\n"
    "  \"seriesName\", \"seriesIndex\", \"publisher\", \"published\", \"language\", \"summary\", \"isbn\",\n"
    "  \"tagsText\", \"coverState\", \"addedAt\", \"sourceID\", \"fileOutOfDate\", \"authorSortName\", \"asin\", "
    "\"isManaged\", \"isMissing\"\n"
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0)";

// Binds the same 22 values in the same order as the insert, then the id as the 23rd. A null ASIN
// keeps the one already stored, while a null in the other columns overwrites what was there.
constexpr const char* updateManagedSQL =
    "UPDATE \"books\" SET \"path\" = ?, \"fileSize\" = ?, \"fileModified\" = ?, \"title\" = ?, \"sortTitle\" = ?, "
    "\"author\" = ?, \"authorSort\" = ?, \"authorLastNameSort\" = ?,\n"
    "  \"seriesName\" = ?, \"seriesIndex\" = ?, \"publisher\" = ?, \"published\" = ?, \"language\" = ?, "
    "\"summary\" = ?, \"isbn\" = ?,\n"
    "  \"tagsText\" = ?, \"coverState\" = ?, \"addedAt\" = ?, \"sourceID\" = ?, \"fileOutOfDate\" = ?, "
    "\"authorSortName\" = ?,\n"
    "  \"asin\" = coalesce(?, \"asin\"), \"isManaged\" = 1, \"isMissing\" = 0\n"
    "WHERE \"id\" = ?";

constexpr const char* insertFileSQL =
    "INSERT INTO \"bookFiles\"(\"bookID\", \"format\", \"path\", \"size\", \"modified\", \"sourceHash\") "
    "VALUES (?, ?, ?, ?, ?, ?)";

// The columns a details write sets, in the order of BookStore::detailsValues after the id.
const std::vector<std::string> detailsColumns = {
    "title",     "sortTitle", "author",  "authorSort", "authorLastNameSort", "seriesName",    "seriesIndex",
    "publisher", "published", "language", "summary",   "isbn",               "tagsText",      "fileOutOfDate",
    "authorSortName"};

// Books per UPDATE of a batched details write.
constexpr std::size_t detailsRowsPerStatement = 100;

// The flag is cleared only if the details are still at the version that went into the file. If
// version 4 was written out while an edit raised the row to 5, the new stamp is stored but the
// book stays out of date.
constexpr const char* markWrittenSQL =
    "UPDATE \"books\" SET \"fileSize\" = ?, \"fileModified\" = ?,\n"
    "  \"fileOutOfDate\" = CASE WHEN \"detailsVersion\" = ? THEN 0 ELSE \"fileOutOfDate\" END\n"
    "WHERE \"id\" = ?";

DbResult<std::vector<std::int64_t>> ids(Connection& c, std::string_view sql) {
    std::vector<std::int64_t> result;
    auto status = c.forEachRow(sql, {}, [&](const Row& row) -> DbResult<void> {
        auto id = row.get<std::int64_t>("id");
        if (!id) return std::unexpected(id.error());
        result.push_back(*id);
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return result;
}

// The distinct texts of one column that a query returns.
DbResult<std::unordered_set<std::string>> texts(Connection& c, std::string_view sql, std::string_view column) {
    std::unordered_set<std::string> result;
    auto status = c.forEachRow(sql, {}, [&](const Row& row) -> DbResult<void> {
        auto text = row.get<std::string>(column);
        if (!text) return std::unexpected(text.error());
        result.insert(std::move(*text));
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return result;
}

// Adds rows without replacing old ones, so both callers delete the book's rows first. The first
// failing insert ends the loop and its error is returned.
DbResult<void> insertFiles(Connection& c, std::int64_t bookID, const std::vector<BookFileInfo>& files) {
    for (const auto& file : files)
        if (auto s = c.execute(insertFileSQL,
                               {bookID, file.format, file.path, file.stamp.size, file.stamp.modified, file.sourceHash});
            !s)
            return s;
    return {};
}

// The first part of a row's author text split at " & ", if the text has one.
std::optional<std::string> firstRowAuthor(const Book& row) {
    auto names = row.authors();
    if (names.empty()) return std::nullopt;
    return std::move(names.front());
}

}  // namespace

// Saves the whole batch in one write and maps each source ID to its row id. The sort rules are
// read once inside that write, so the batch is keyed alike. If one book fails, the caller gets the
// error instead of a partial map; if two books share a source ID, the later one's id is kept.
DbResult<std::unordered_map<std::string, std::int64_t>> BookStore::saveImported(const std::vector<ManagedBook>& books) {
    using Map = std::unordered_map<std::string, std::int64_t>;
    if (books.empty()) return Map{};
    return database_->write([&](Connection& c) -> DbResult<Map> {
        auto texts = settingsTexts(c);
        if (!texts) return std::unexpected(texts.error());
        const SortRules rules(*texts);
        Map saved;
        for (const auto& book : books) {
            auto id = saveManagedBook(c, book, rules);
            if (!id) return std::unexpected(id.error());
            saved.insert_or_assign(book.sourceID, *id);
        }
        return saved;
    });
}

// Stores one imported book on the caller's connection: it takes over a row already known under one
// of the source paths or inserts a new one, then replaces the book's file rows and writes its
// tags. The first entry of files is the main file, whose path and stamp go into the books row.
DbResult<std::int64_t> BookStore::saveManagedBook(Connection& c, const ManagedBook& book, const SortRules& rules) {
    // Checked before anything is written, because front() below needs at least one file.
    if (book.files.empty()) return std::unexpected(DatabaseError::fileSystem(ENOENT, "No such file or directory"));
    const BookFileInfo& main = book.files.front();
    const BookMetadata& m = book.metadata;
    // An untitled book is named after its main file, cutting only the last extension:
    // "/books/Tides.v2.epub" gives "Tides.v2".
    const std::string title = m.title ? *m.title : support::fileTitle(main.path);
    const auto keys = SortRules::sortKeys(title, m.authors, rules);

    // The source paths are tried in order and the first match wins. Updating that row keeps its
    // id, so rows elsewhere that refer to the book by id still belong to it.
    std::optional<std::int64_t> found;
    for (const auto& sourcePath : book.sourcePaths) {
        auto hit = c.fetchValue<std::int64_t>("SELECT \"id\" FROM \"books\" WHERE \"path\" = ?", {sourcePath});
        if (!hit) return std::unexpected(hit.error());
        if (*hit) {
            found = *hit;
            break;
        }
    }

    // One list serves both statements, so its order must match the columns of insertManagedSQL and
    // updateManagedSQL alike; a value added here needs a column in both.
    Arguments values = {main.path,        main.stamp.size,     main.stamp.modified,   title,
                        keys.sortTitle,   support::authorText(m), keys.authorSort,   keys.authorLastNameSort,
                        m.seriesName,     m.seriesIndex,       m.publisher,           m.published,
                        m.language,       m.summary,           m.isbn,                support::tagsText(m),
                        book.coverState,  book.addedAt,        book.sourceID,         book.fileOutOfDate,
                        support::firstSortName(m), m.asin};
    std::int64_t id = 0;
    if (found) {
        id = *found;
        // Fills the WHERE placeholder, which comes after all the SET values.
        values.emplace_back(id);
        if (auto s = c.execute(updateManagedSQL, values); !s) return std::unexpected(s.error());
    } else {
        if (auto s = c.execute(insertManagedSQL, values); !s) return std::unexpected(s.error());
        // Has to be read before insertFiles runs, since its inserts into bookFiles would change
        // the last inserted row id.
        id = c.lastInsertedRowID();
    }
    // The file list is replaced, not merged: a file absent from book.files loses its row here.
    if (auto s = c.execute("DELETE FROM \"bookFiles\" WHERE \"bookID\" = ?", {id}); !s) return std::unexpected(s.error());
    if (auto s = insertFiles(c, id, book.files); !s) return std::unexpected(s.error());
    if (auto s = writeTags(c, m.tags, id); !s) return std::unexpected(s.error());
    return id;
}

DbResult<std::vector<BookFileInfo>> BookStore::files(std::int64_t bookID) {
    return database_->read([&](Connection& c) { return readFiles(c, bookID); });
}

// Lists a book's files with the main one first, an order relocate depends on; the rest follow as
// the query returns them. An unknown id gives an empty list, not an error.
DbResult<std::vector<BookFileInfo>> BookStore::readFiles(Connection& c, std::int64_t bookID) {
    std::vector<BookFileInfo> result;
    auto row = Book::fetchOne(c, bookID);
    if (!row) return std::unexpected(row.error());
    if (!*row) return result;
    const Book& book = **row;
    auto rows = c.fetchRecords<BookFileInfo>(
        "SELECT \"format\", \"path\", \"size\", \"modified\", \"sourceHash\" FROM \"bookFiles\" WHERE \"bookID\" = ?",
        {bookID});
    if (!rows) return std::unexpected(rows.error());
    // The main file is the one whose path equals the path in the books row. A book with no such
    // file row still gets a first entry, made from the books row: its format is the path's
    // lower-case extension, such as "epub" for "A.EPUB", and it has no source hash.
    auto main = std::find_if(rows->begin(), rows->end(), [&](const BookFileInfo& f) { return f.path == book.path; });
    if (main != rows->end())
        result.push_back(*main);
    else
        result.push_back(BookFileInfo{support::lowercaseExtension(book.path), book.path,
                                      FileStamp{book.fileSize, book.fileModified}, std::nullopt});
    for (auto& file : *rows)
        if (file.path != book.path) result.push_back(std::move(file));
    return result;
}

// Records a rewritten main file in both tables that hold its stamp. The caller passes the
// detailsVersion it read together with the details it wrote, so that an edit made meanwhile is
// noticed.
DbResult<void> BookStore::markFileWritten(std::int64_t bookID, FileStamp stamp, std::int64_t detailsVersion) {
    return database_->write([&](Connection& c) -> DbResult<void> {
        if (auto s = c.execute(markWrittenSQL, {stamp.size, stamp.modified, detailsVersion, bookID}); !s) return s;
        // If the book is gone, the path is null, and a comparison with null matches no file row.
        auto path = c.fetchValue<std::string>("SELECT \"path\" FROM \"books\" WHERE \"id\" = ?", {bookID});
        if (!path) return std::unexpected(path.error());
        return c.execute("UPDATE \"bookFiles\" SET \"size\" = ?, \"modified\" = ? WHERE \"path\" = ?",
                         {stamp.size, stamp.modified, *path});
    });
}

// Points a book at its moved files and takes its reading positions along. Old and new files are
// paired by position, so newFiles must follow the order that files() returns, main file first.
DbResult<void> BookStore::relocate(std::int64_t bookID, const std::vector<BookFileInfo>& newFiles) {
    if (newFiles.empty()) return {};
    return database_->write([&](Connection& c) -> DbResult<void> {
        // The old paths must be read before the delete below removes them.
        auto current = readFiles(c, bookID);
        if (!current) return std::unexpected(current.error());
        if (auto s = c.execute("UPDATE \"books\" SET \"path\" = ? WHERE \"id\" = ?", {newFiles.front().path, bookID});
            !s)
            return s;
        if (auto s = c.execute("DELETE FROM \"bookFiles\" WHERE \"bookID\" = ?", {bookID}); !s) return s;
        if (auto s = insertFiles(c, bookID, newFiles); !s) return s;
        // With three old files and two new ones, only the first two pairs are followed; reading
        // positions of the third old path are left as they are.
        const std::size_t paired = std::min(current->size(), newFiles.size());
        for (std::size_t i = 0; i < paired; ++i) {
            const auto& from = (*current)[i].path;
            const auto& to = newFiles[i].path;
            if (from == to) continue;
            if (auto s = c.execute(
                    "UPDATE \"readingPositions\" SET \"path\" = ? WHERE \"bookID\" = ? AND \"path\" = ?",
                    {to, bookID, from});
                !s)
                return s;
        }
        return {};
    });
}

// Books with deletedAt set are included, unlike in managedBookIDs, so their source IDs still count
// as known.
DbResult<std::unordered_set<std::string>> BookStore::sourceIDs() {
    return database_->read([&](Connection& c) {
        return texts(c, "SELECT \"sourceID\" FROM \"books\" WHERE \"sourceID\" IS NOT NULL", "sourceID");
    });
}

DbResult<std::vector<std::int64_t>> BookStore::managedBookIDs() {
    return database_->read([&](Connection& c) {
        return ids(c, "SELECT \"id\" FROM \"books\" WHERE \"isManaged\" = 1 AND \"deletedAt\" IS NULL");
    });
}

// Both tables are needed because a main path may stand in books without a row in bookFiles, the
// case readFiles also covers. UNION drops the paths found in both.
DbResult<std::unordered_set<std::string>> BookStore::catalogPaths() {
    return database_->read([](Connection& c) {
        return texts(c, "SELECT \"path\" FROM \"books\" UNION SELECT \"path\" FROM \"bookFiles\"", "path");
    });
}

// Answers for one path what catalogPaths answers for all, without loading the set. The match is on
// the exact text, and the query yields 0 or 1.
DbResult<bool> BookStore::namesPath(std::string_view path) {
    return database_->read([&](Connection& c) -> DbResult<bool> {
        auto found = c.fetchValue<std::int64_t>(
            "SELECT EXISTS(SELECT 1 FROM \"books\" WHERE \"path\" = ?) OR "
            "EXISTS(SELECT 1 FROM \"bookFiles\" WHERE \"path\" = ?)",
            {path, path});
        if (!found) return std::unexpected(found.error());
        return found->value_or(0) != 0;
    });
}

// An empty list returns before a write is opened. Otherwise the ids travel as one JSON text, such
// as "[3,8]", and ids without a row are passed over.
DbResult<void> BookStore::setMissing(const std::vector<std::int64_t>& bookIDs, bool missing) {
    if (bookIDs.empty()) return {};
    return database_->write([&](Connection& c) {
        return c.execute("UPDATE \"books\" SET \"isMissing\" = ? WHERE \"id\" IN (SELECT \"value\" FROM json_each(?))",
                         {std::int64_t{missing ? 1 : 0}, support::idsJSON(bookIDs)});
    });
}

// Finds the books whose flag was set by an import or a details write and not yet cleared by
// markFileWritten.
DbResult<std::vector<std::int64_t>> BookStore::outOfDateBookIDs() {
    return database_->read([&](Connection& c) {
        return ids(c, "SELECT \"id\" FROM \"books\" WHERE \"fileOutOfDate\" = 1 AND \"deletedAt\" IS NULL");
    });
}

// The result does not follow the order of bookIDs: a repeated id gives one book and an unknown id
// none, so match books by their id, not by position.
DbResult<std::vector<Book>> BookStore::booksWithIDs(Connection& c, const std::vector<std::int64_t>& bookIDs) {
    if (bookIDs.empty()) return std::vector<Book>{};
    return Book::fetchAll(c, "WHERE \"id\" IN (SELECT \"value\" FROM json_each(?))", {support::idsJSON(bookIDs)});
}

// Keeps the stored sort name when new details name the same first author without giving one. For a
// row by "Ann Lee & Bo Cray", a candidate by "Ann Lee" receives the row's authorSortName; one by
// "Bo Cray" comes back unchanged, as does one that brings its own sort name.
BookMetadata BookStore::carrySortNameOver(const Book& row, BookMetadata candidate) {
    if (candidate.authors.empty() || candidate.authors.front().sortName || row.author.empty()) return candidate;
    if (firstRowAuthor(row) == candidate.authors.front().name) candidate.authors.front().sortName = row.authorSortName;
    return candidate;
}

// Worth asking before a details write, which raises detailsVersion and marks a managed EPUB out of
// date even when the values are the same.
bool BookStore::changesDetails(const Book& row, const BookMetadata& candidate) {
    // The ASIN is not stored by a details write, so it takes no part in the comparison.
    BookMetadata stored = candidate;
    stored.asin.reset();
    return !(stored == row.metadata());
}

DbResult<void> BookStore::storeDetails(Connection& c, const Book& row, const BookMetadata& candidate) {
    return storeDetailsOfBooks(c, {{&row, candidate}});
}

// Writes many books' details on the caller's connection, in statements of up to 100 books: 250
// edits make updates of 100, 100 and 50. The Book pointers must be non-null and outlive the call.
// Each book should occur once, since an UPDATE joined to two staged rows for one book applies just
// one of them.
DbResult<void> BookStore::storeDetailsOfBooks(Connection& c,
                                              const std::vector<std::pair<const Book*, BookMetadata>>& edits) {
    if (edits.empty()) return {};
    auto texts = settingsTexts(c);
    if (!texts) return std::unexpected(texts.error());
    const SortRules rules(*texts);
    for (std::size_t start = 0; start < edits.size(); start += detailsRowsPerStatement) {
        const std::size_t end = std::min(edits.size(), start + detailsRowsPerStatement);
        Arguments values;
        for (std::size_t i = start; i < end; ++i) {
            // Each book adds 16 values, its id and the 15 in detailsColumns, so a full statement
            // binds 1600.
            auto row = detailsValues(c, *edits[i].first, edits[i].second, rules);
            if (!row) return std::unexpected(row.error());
            std::move(row->begin(), row->end(), std::back_inserter(values));
        }
        if (auto s = c.execute(support::stagedUpdateSQL(detailsColumns, end - start), values); !s) return s;
    }
    // The tagsText column was set by the updates above; this stores the same tags through
    // writeTags, so both forms must come from the same candidate.
    for (const auto& [row, candidate] : edits)
        if (auto s = writeTags(c, candidate.tags, row->id); !s) return s;
    return {};
}

// Works out one book's row for stagedUpdateSQL. A missing title falls back to the stored one, not
// to the file name as on import.
DbResult<Arguments> BookStore::detailsValues(Connection& c, const Book& row, const BookMetadata& candidate,
                                             const SortRules& rules) {
    const std::string title = candidate.title ? *candidate.title : row.title;
    const std::string author = support::authorText(candidate);

    const BookAuthor* first = candidate.authors.empty() ? nullptr : &candidate.authors.front();
    std::string lastNameKey;
    // The key starts from the candidate alone: its sort name if given, otherwise the name turned
    // last name first. The branch below may replace it with the stored key.
    if (first) lastNameKey = foldCaseAndDiacritics(first->sortName ? *first->sortName : SortRules::lastNameFirst(first->name));

    std::optional<std::string> sortName;
    // A sort name in the candidate wins. Without one, an unchanged first author, or no author
    // before or after, keeps the stored key and sort name, so editing only the title does not lose
    // a custom sort name. A different first author gets the derived key and a null sort name.
    if (first && first->sortName) {
        sortName = first->sortName;
    } else if ((first && firstRowAuthor(row) == first->name) || (!first && row.author.empty())) {
        auto stored = c.fetchValue<std::string>("SELECT \"authorLastNameSort\" FROM \"books\" WHERE \"id\" = ?",
                                                {row.id});
        if (!stored) return std::unexpected(stored.error());
        // With no stored key to reuse, the derived key stands and the sort name stays null.
        if (*stored) {
            lastNameKey = std::move(**stored);
            sortName = row.authorSortName;
        }
    }
    // A sort name equal to the derived form is stored as null, so the column holds only names that
    // differ from it. The key is already settled and does not change.
    if (first && sortName && *sortName == SortRules::lastNameFirst(first->name)) sortName.reset();

    // Both sort keys follow the same formulas as resortBatch; if the two drift apart, a re-sort
    // would rewrite keys that a details write had just stored.
    const std::string sortTitle =
        foldCaseAndDiacritics(rules.ignoresArticles ? SortRules::dropLeadingArticle(title) : title);
    const std::string authorSort =
        rules.authors == AuthorOrder::asWritten ? foldCaseAndDiacritics(author) : lastNameKey;
    // Only a managed book whose main file is an EPUB is marked, whatever the case of its
    // extension; for other books the write sets the flag to 0.
    const bool fileOutOfDate = row.isManaged && support::lowercaseExtension(row.path) == "epub";

    // The order is the id and then detailsColumns, since the SQL pairs values with columns purely
    // by position.
    return Arguments{row.id,
                     title,
                     sortTitle,
                     author,
                     authorSort,
                     lastNameKey,
                     candidate.seriesName,
                     candidate.seriesIndex,
                     candidate.publisher,
                     candidate.published,
                     candidate.language,
                     candidate.summary,
                     candidate.isbn,
                     support::tagsText(candidate),
                     fileOutOfDate,
                     sortName};
}

}  // namespace tomery::catalog
