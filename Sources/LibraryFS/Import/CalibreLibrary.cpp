/*
 * Reads a Calibre library folder into a list of books with their details and files. books()
 * resolves the root, has the database read from a temporary copy, then walks the folder for books
 * the database doesn't list and appends them. The database pass loads the linked tables into maps
 * keyed by book ID first, then builds each book from its row and those maps. Paths from the
 * database count as the library's files only when they resolve to a place inside the root.
 * completeDetails() is a separate, later step that opens a single book's own files, so listing a
 * library stays cheap.
 */
#include "LibraryFS/Import/CalibreLibrary.hpp"

#include "Catalog/Database/Connection.hpp"
#include "LibraryFS/Import/PrivateFolder.hpp"
#include "Metadata/EPUBFile.hpp"
#include "Metadata/FileBytes.hpp"
#include "Metadata/OPFParser.hpp"
#include "Metadata/PlainText.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tomery::libraryfs::CalibreLibrary {

namespace fs = std::filesystem;
using catalog::Connection;
using catalog::DbResult;
using catalog::Row;
using metadata::BookAuthor;
using metadata::BookMetadata;

namespace {

// Link rows come in the order of their IDs, which becomes the order of a book's authors.
constexpr std::string_view authorsSQL =
    "SELECT l.book AS book, a.name AS name, a.sort AS sort\n"
    "FROM books_authors_link l JOIN authors a ON a.id = l.author ORDER BY l.id";
// The value column is called "name" in this query and in those below that go through fillNames,
// which reads just "book" and "name".
constexpr std::string_view tagsSQL =
    "SELECT l.book AS book, t.name AS name FROM books_tags_link l JOIN tags t ON t.id = l.tag ORDER BY l.id";
constexpr std::string_view seriesSQL =
    "SELECT l.book AS book, s.name AS name FROM books_series_link l JOIN series s ON s.id = l.series";
constexpr std::string_view publishersSQL =
    "SELECT l.book AS book, p.name AS name FROM books_publishers_link l JOIN publishers p ON p.id = l.publisher";
// A book keeps one language, the first by item_order.
constexpr std::string_view languagesSQL =
    "SELECT l.book AS book, g.lang_code AS name FROM books_languages_link l JOIN languages g ON g.id = l.lang_code "
    "ORDER BY l.item_order";
constexpr std::string_view commentsSQL = "SELECT book, text AS name FROM comments";
constexpr std::string_view isbnSQL = "SELECT book, val AS name FROM identifiers WHERE lower(type) = 'isbn'";
// The underscore is escaped because LIKE takes a bare one as a wildcard: "amazon_de" matches,
// "amazonia" doesn't.
constexpr std::string_view asinSQL =
    "SELECT book, val AS name FROM identifiers\n"
    "WHERE lower(type) IN ('amazon', 'mobi-asin', 'asin') OR lower(type) LIKE 'amazon\\_%' ESCAPE '\\'";
constexpr std::string_view filesSQL = "SELECT book, format, name FROM data";
constexpr std::string_view booksSQL = "SELECT id, title, timestamp, pubdate, series_index, path, uuid FROM books";

// Every name the queries read: each must be a plain table of the copy, never a view or a virtual table.
constexpr std::array<std::string_view, 14> queriedTables = {
    "books_authors_link", "authors",   "books_tags_link", "tags",     "books_series_link", "series",      "books_publishers_link",
    "publishers",         "books_languages_link", "languages", "comments", "identifiers",    "data",        "books"};

// Decides which files make an unlisted folder a book. The entries are lower case and without a
// dot, as unlistedBooks compares them; the list is wider than BookExtensions::all.
constexpr std::array<std::string_view, 19> bookExtensions = {"epub", "azw3", "azw",  "azw1", "kfx",  "mobi", "pdf",
                                                             "txt",  "rtf",  "fb2",  "lit",  "cbz",  "cbr",  "djvu",
                                                             "docx", "htmlz", "lrf", "pdb",  "prc"};

bool isHidden(const fs::path& path) {
    const auto name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

// Gives one spelling per folder so that paths can be compared as strings: "A/./B/" normalises to
// "A/B/", whose last component is empty, and so becomes "A/B".
fs::path normalFolder(const fs::path& path) {
    auto normal = path.lexically_normal();
    if (normal.filename().empty() && normal.has_parent_path()) normal = normal.parent_path();
    return normal;
}

// Whether `path`, with every link resolved as far as it exists, lies inside `root` (itself resolved).
bool isInside(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    const auto resolved = fs::weakly_canonical(path, ec);
    if (ec) return false;
    // With the root "/lib", "/lib/A/B" gives "A/B" and passes, "/other" gives "../other" and
    // fails, and the root itself gives "." and fails too. Comparing whole components lets a folder
    // named "..A" pass.
    const auto relative = resolved.lexically_relative(root);
    if (relative.empty()) return false;
    const auto first = *relative.begin();
    return first != ".." && first != ".";
}

// A NULL and a column that can't be read both come back as nullopt, so callers treat them alike.
std::optional<std::string> optionalText(const Row& row, std::string_view column) {
    auto value = row.get<std::optional<std::string>>(column);
    return value ? *value : std::nullopt;
}

// What the linked tables say, keyed by Calibre's book ID. A book without rows in a table has no
// entry, and listOf then gives an empty list. The authors carry their optional sort name, the
// files their lower-case format and their name without extension.
struct Lists {
    std::unordered_map<std::int64_t, std::vector<std::pair<std::string, std::optional<std::string>>>> authors;
    std::unordered_map<std::int64_t, std::vector<std::string>> tags, series, publishers, languages, comments, isbns,
        asins;
    std::unordered_map<std::int64_t, std::vector<std::pair<std::string, std::string>>> files;
};

template <class T>
const T& listOf(const std::unordered_map<std::int64_t, T>& map, std::int64_t id) {
    // One shared empty value lets a missing book return a reference too, without adding an entry
    // to the map. A returned reference into the map holds only while that entry exists.
    static const T empty{};
    const auto found = map.find(id);
    return found == map.end() ? empty : found->second;
}

// Appends in row order, so the query's ORDER BY decides which value firstOf picks later. Rows
// without a book or a name are passed over and don't end the read.
DbResult<void> fillNames(Connection& db, std::string_view sql,
                         std::unordered_map<std::int64_t, std::vector<std::string>>& into) {
    return db.forEachRow(sql, {}, [&](const Row& row) -> DbResult<void> {
        auto book = row.get<std::int64_t>("book");
        auto name = optionalText(row, "name");
        if (book && name) into[*book].push_back(std::move(*name));
        return {};
    });
}

std::optional<std::string> published(const std::optional<std::string>& pubdate) {
    // Keeps the date part: "2011-05-03 00:00:00+00:00" becomes "2011-05-03". A year with a leading
    // zero, as in Calibre's placeholder "0101-01-01", counts as no date.
    if (!pubdate || pubdate->size() < 10 || pubdate->front() == '0') return std::nullopt;
    return pubdate->substr(0, 10);
}

std::optional<std::string> firstOf(const std::vector<std::string>& list) {
    if (list.empty()) return std::nullopt;
    return list.front();
}

// Reads the copied database, while `root` is the real library, against which the book paths are
// resolved. The first error ends the read and no partial list is returned.
std::expected<std::vector<CalibreBook>, Failure> readCopy(const fs::path& database, const fs::path& root) {
    catalog::DatabaseConfiguration config;
    config.readOnly = true;
    config.untrusted = true;
    config.foreignKeys = false;
    auto opened = Connection::open(database.string(), config, Connection::Role::reader);
    if (!opened) return std::unexpected(opened.error().description());
    // `opened` owns the connection, so it has to outlive every use of this reference. It closes on
    // return, before readDatabase deletes the copy.
    Connection& db = **opened;

    std::set<std::string> tables;
    // Ordinary tables only: a view or a virtual table in their place would run what the file says.
    auto listed = db.forEachRow("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table'", {},
                                [&](const Row& row) -> DbResult<void> {
                                    if (auto name = optionalText(row, "name")) tables.insert(*name);
                                    return {};
                                });
    if (!listed) return std::unexpected(listed.error().description());
    // This runs before any of the queries on these tables. Each table has to exist, even if it is
    // empty, and the error names the first one missing.
    for (auto name : queriedTables)
        if (!tables.contains(std::string(name)))
            return std::unexpected("The Calibre database has no table “" + std::string(name) + "”.");

    Lists lists;
    auto authors = db.forEachRow(authorsSQL, {}, [&](const Row& row) -> DbResult<void> {
        auto book = row.get<std::int64_t>("book");
        auto name = optionalText(row, "name");
        if (!book || !name) return {};
        // Calibre stores a comma inside an author's name as a bar: "Smith| Jr." becomes "Smith,
        // Jr.".
        std::replace(name->begin(), name->end(), '|', ',');
        if (metadata::text::toLower(*name) == "unknown") return {};
        lists.authors[*book].emplace_back(std::move(*name), optionalText(row, "sort"));
        return {};
    });
    if (!authors) return std::unexpected(authors.error().description());
    // The seven lists have the same type, so one loop can pair each query with the list it fills.
    for (auto [sql, into] : std::initializer_list<std::pair<std::string_view, decltype(&lists.tags)>>{
             {tagsSQL, &lists.tags},
             {seriesSQL, &lists.series},
             {publishersSQL, &lists.publishers},
             {languagesSQL, &lists.languages},
             {commentsSQL, &lists.comments},
             {isbnSQL, &lists.isbns},
             {asinSQL, &lists.asins}})
        if (auto filled = fillNames(db, sql, *into); !filled) return std::unexpected(filled.error().description());
    auto files = db.forEachRow(filesSQL, {}, [&](const Row& row) -> DbResult<void> {
        auto book = row.get<std::int64_t>("book");
        auto format = optionalText(row, "format");
        auto name = optionalText(row, "name");
        // The format is lowered here because it serves both as the file's extension and as the key
        // that fileOrder and completeDetails compare.
        if (book && format && name) lists.files[*book].emplace_back(metadata::text::toLower(*format), std::move(*name));
        return {};
    });
    if (!files) return std::unexpected(files.error().description());

    std::vector<CalibreBook> books;
    auto rows = db.forEachRow(booksSQL, {}, [&](const Row& row) -> DbResult<void> {
        auto id = row.get<std::int64_t>("id");
        auto path = optionalText(row, "path");
        // An empty result means success, so a row without an ID or a path is left out and the read
        // goes on.
        if (!id || !path) return {};
        CalibreBook book;
        // Joining with an absolute path replaces the root, and a path with ".." can climb out of
        // it; the check on the next line catches both.
        book.folder = root / *path;
        const bool inside = isInside(root, book.folder);

        BookMetadata& details = book.details;
        if (auto title = optionalText(row, "title"); title && metadata::text::toLower(*title) != "unknown")
            details.title = std::move(title);
        for (const auto& [name, sort] : listOf(lists.authors, *id)) details.authors.push_back(BookAuthor{name, sort});
        // The series index is taken only together with a series name, as it means nothing alone.
        if (const auto& series = listOf(lists.series, *id); !series.empty()) {
            details.seriesName = series.front();
            if (auto index = row.get<std::optional<double>>("series_index")) details.seriesIndex = *index;
        }
        details.publisher = firstOf(listOf(lists.publishers, *id));
        details.published = published(optionalText(row, "pubdate"));
        details.language = firstOf(listOf(lists.languages, *id));
        if (const auto& comments = listOf(lists.comments, *id); !comments.empty())
            if (auto text = metadata::PlainText::from(comments.front()); !text.empty()) details.summary = std::move(text);
        details.isbn = firstOf(listOf(lists.isbns, *id));
        // The first candidate that kindleASIN accepts wins; those it rejects are passed over.
        for (const auto& candidate : listOf(lists.asins, *id))
            if (auto asin = BookMetadata::kindleASIN(candidate)) {
                details.asin = std::move(asin);
                break;
            }
        details.tags = listOf(lists.tags, *id);

        for (const auto& [format, name] : listOf(lists.files, *id)) {
            // Format "EPUB" and name "Dune - Herbert" give "Dune - Herbert.epub" in the book's
            // folder.
            const fs::path url = book.folder / (name + "." + format);
            std::error_code ec;
            // The file is checked as well as its folder, since a link or a name with ".." could
            // lead out of a folder that lies inside. For a book outside the root every file ends
            // up in missingFiles, so its `files` stays empty.
            if (inside && isInside(root, url) && fs::is_regular_file(url, ec))
                book.files.push_back({format, url});
            else
                book.missingFiles.push_back(url.string());
        }
        fileOrder(book.files);
        // The source ID is what a later import compares to recognise the book. Without a UUID the
        // folder's path stands in, so such a book is recognised only while its path stays the
        // same.
        book.sourceID = optionalText(row, "uuid").value_or(book.folder.string());
        if (auto stamp = optionalText(row, "timestamp")) book.addedAt = addedDate(*stamp);
        book.outside = !inside;
        books.push_back(std::move(book));
        return {};
    });
    if (!rows) return std::unexpected(rows.error().description());
    return books;
}

// Works on a copy because SQLite can create or change files next to a database it opens. The
// failures inside the lambda return from it alone, so the temporary folder is removed on those
// paths too.
std::expected<std::vector<CalibreBook>, Failure> readDatabase(const fs::path& root) {
    auto folder = makePrivateFolder("TomeryCalibre-");
    if (!folder) return std::unexpected(folder.error().message());
    auto result = [&]() -> std::expected<std::vector<CalibreBook>, Failure> {
        std::error_code ec;
        fs::copy_file(root / "metadata.db", *folder / "metadata.db", ec);
        if (ec) return std::unexpected(ec.message());
        // A library in use keeps its latest changes in the write-ahead log.
        if (fs::exists(root / "metadata.db-wal", ec)) {
            // The copy must keep this name beside "metadata.db", as SQLite finds the log by adding
            // "-wal" to the database's name.
            fs::copy_file(root / "metadata.db-wal", *folder / "metadata.db-wal", ec);
            if (ec) return std::unexpected(ec.message());
        }
        return readCopy(*folder / "metadata.db", root);
    }();
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
    return result;
}

// The entries of a folder that aren't hidden; none when it can't be listed.
std::vector<fs::directory_entry> listing(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (!isHidden(it->path())) entries.push_back(*it);
    // Directory iteration has no fixed order; sorting makes repeated reads give the books and
    // files in the same order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    return entries;
}

bool isDirectory(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_directory(ec) && !ec;
}

}  // namespace

// Tests just for the database file's presence; whether it can be read shows in readDatabase. An
// error while looking counts as no library.
bool isCalibreLibrary(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder / "metadata.db", ec);
}

// Gives seconds since 1970, reading the text as UTC whatever the machine's time zone: "1970-01-02
// 00:00:01+00:00" gives 86401. Only the first 19 characters, the length of "YYYY-MM-DD HH:MM:SS",
// are used; a fraction or offset after them is dropped. Shorter or malformed text gives nullopt.
std::optional<double> addedDate(std::string_view text) {
    if (text.size() < 19) return std::nullopt;
    const std::string head(text.substr(0, 19));
    std::tm parts{};
    const char* end = ::strptime(head.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
    if (!end || *end != '\0') return std::nullopt;
    return static_cast<double>(::timegm(&parts));
}

void fileOrder(std::vector<CalibreFile>& files) {
    static constexpr std::array<std::string_view, 5> ranked = {"epub", "azw3", "mobi", "azw", "pdf"};
    const auto rank = [](const std::string& format) {
        // A format that isn't ranked gets 5, the size of the list, and so comes after the ranked
        // ones, alphabetically among its kind: txt, pdf, docx, epub become epub, pdf, docx, txt.
        return std::find(ranked.begin(), ranked.end(), format) - ranked.begin();
    };
    std::stable_sort(files.begin(), files.end(), [&](const CalibreFile& a, const CalibreFile& b) {
        const auto ra = rank(a.format), rb = rank(b.format);
        if (ra != rb) return ra < rb;
        return a.format < b.format;
    });
}

// Looks exactly two levels down, in Calibre's author/title layout. `known` must hold normalised
// folders built from the same root as `folder`, because they are matched as strings; otherwise
// listed books would come back a second time.
std::vector<CalibreBook> unlistedBooks(const fs::path& folder, const std::vector<std::string>& known) {
    const std::unordered_set<std::string> knownSet(known.begin(), known.end());
    std::vector<CalibreBook> books;
    for (const auto& author : listing(folder)) {
        if (!isDirectory(author)) continue;
        for (const auto& candidate : listing(author.path())) {
            if (!isDirectory(candidate) || knownSet.contains(normalFolder(candidate.path()).string())) continue;
            CalibreBook book;
            for (const auto& entry : listing(candidate.path())) {
                auto extension = entry.path().extension().string();
                if (extension.empty()) continue;
                extension = metadata::text::toLower(extension.substr(1));
                if (std::find(bookExtensions.begin(), bookExtensions.end(), extension) != bookExtensions.end())
                    book.files.push_back({extension, entry.path()});
            }
            // A folder with no file of a known kind is no book, for example one that holds only a
            // cover.
            if (book.files.empty()) continue;
            fileOrder(book.files);
            // No database row means no UUID, so the path identifies the book; its details stay
            // empty until completeDetails reads its files.
            book.sourceID = candidate.path().string();
            book.folder = candidate.path();
            books.push_back(std::move(book));
        }
    }
    return books;
}

std::expected<std::vector<CalibreBook>, Failure> books(const fs::path& folder) {
    if (!isCalibreLibrary(folder)) return std::unexpected(Failure(notACalibreLibrary));
    std::error_code ec;
    // isInside needs a resolved root: if the library were reached through a link, the resolved
    // book paths would not lie under the unresolved one.
    auto root = fs::canonical(folder, ec);
    if (ec) root = normalFolder(folder);
    auto listed = readDatabase(root);
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> known;
    known.reserve(listed->size());
    // Every listed book goes in, even one whose files are missing, so that the folder walk doesn't
    // offer its folder again as unlisted.
    for (const auto& book : *listed) known.push_back(normalFolder(book.folder).string());
    auto unlisted = unlistedBooks(root, known);
    listed->insert(listed->end(), std::make_move_iterator(unlisted.begin()), std::make_move_iterator(unlisted.end()));
    return listed;
}

std::expected<Summary, Failure> summary(const fs::path& folder) {
    auto found = books(folder);
    if (!found) return std::unexpected(found.error());
    Summary result{folder, static_cast<std::int64_t>(found->size()), 0, 0};
    for (const auto& book : *found) {
        result.files += static_cast<std::int64_t>(book.files.size());
        std::error_code ec;
        // `files` counts only those found on disk, and covers are looked for only in folders
        // inside the library.
        if (!book.outside && fs::exists(book.folder / "cover.jpg", ec)) ++result.covers;
    }
    return result;
}

// Starts from the database's details and passes on to metadata.opf, then to the EPUB's embedded
// metadata; a source that can't be read is skipped. For a book outside the library nothing is
// opened. The size limit given for the OPF file is 16 << 20, or 16,777,216 bytes.
BookMetadata completeDetails(const CalibreBook& book) {
    BookMetadata details = book.details;
    if (book.outside) return details;
    if (auto bytes = metadata::FileBytes::whole(book.folder / "metadata.opf", 16 << 20))
        if (auto document = metadata::OPFParser::parse(*bytes)) details = details.filling(document->metadata);
    const auto epub = std::find_if(book.files.begin(), book.files.end(), [](const auto& f) { return f.format == "epub"; });
    if (epub != book.files.end())
        if (auto embedded = metadata::EPUBFile::readEmbedded(epub->url)) details = details.filling(*embedded);
    return details;
}

}  // namespace tomery::libraryfs::CalibreLibrary
