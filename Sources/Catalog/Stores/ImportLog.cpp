/*
 * Runs the catalog's side of a book import with SQL on a connection. The instance methods wrap a
 * static or inline body in one read or write of the shared writer, while the static ones run on a
 * connection whose transaction belongs to the caller, so they return at the first error and leave
 * the undoing to it. Hashes travel in a circle: events store them as newline-joined text, and
 * loading the duplicate index splits that text again. Hash backfilling pairs a paged query for
 * unhashed files with an update keyed by path.
 */
#include "Catalog/Stores/ImportLog.hpp"

#include "Metadata/WallClock.hpp"
#include "Catalog/Records/BookIdentity.hpp"
#include "Catalog/Records/CoverState.hpp"
#include "Catalog/Records/ImportOutcome.hpp"

#include <chrono>
#include <unordered_map>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tomery::catalog {

namespace {

// Unlike the books query, this one doesn't filter on "isMissing". Files of missing books are
// therefore read too, but no book row picks them up.
constexpr std::string_view bookFilesSQL =
    "SELECT f.\"bookID\", f.\"format\", f.\"sourceHash\" FROM \"bookFiles\" f\n"
    "JOIN \"books\" b ON b.\"id\" = f.\"bookID\" WHERE b.\"isManaged\" = 1 AND b.\"deletedAt\" IS NULL";
constexpr std::string_view booksSQL =
    "SELECT \"id\", \"title\", \"author\", \"language\", \"isbn\", \"path\" FROM \"books\" "
    "WHERE \"isManaged\" = 1 AND \"isMissing\" = 0 AND \"deletedAt\" IS NULL";
// The "hashes" text read here is what insertEvents wrote, one hash per line. Events without a book
// or without hashes have nothing to credit and are left out.
constexpr std::string_view skippedSQL =
    "SELECT \"bookID\", \"hashes\" FROM \"importEvents\" WHERE \"outcome\" = ? AND \"bookID\" IS NOT NULL "
    "AND \"hashes\" IS NOT NULL";
constexpr std::string_view insertFileSQL =
    "INSERT INTO \"bookFiles\"(\"bookID\", \"format\", \"path\", \"size\", \"modified\", \"sourceHash\") "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view mainPathSQL = "SELECT \"path\" FROM \"books\" WHERE \"id\" = ?";
// The cover state changes only if it equals the first bound state and the bound flag is true, so a
// cover that already has another state survives a change of main file. The placeholders are
// positional: the order here must match the argument list in insertFormats.
constexpr std::string_view promoteSQL =
    "UPDATE \"books\" SET \"path\" = ?, \"fileSize\" = ?, \"fileModified\" = ?, \"fileOutOfDate\" = ?,\n"
    "  \"coverState\" = CASE WHEN \"coverState\" = ? AND ? THEN ? ELSE \"coverState\" END\n"
    "WHERE \"id\" = ?";
constexpr std::string_view insertEventSQL =
    "INSERT INTO \"importEvents\"(\"jobID\", \"outcome\", \"title\", \"detail\", \"sourcePaths\", \"bookID\", "
    "\"hashes\", \"createdAt\", \"trashed\")\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Filtering on ids above a bound and sorting by id lets a caller page with the last id it saw.
// Rows that gain a hash between two pages then don't shift the position, as they would with an
// offset.
constexpr std::string_view unhashedSQL =
    "SELECT f.\"id\", f.\"path\", f.\"format\" FROM \"bookFiles\" f JOIN \"books\" b ON b.\"id\" = f.\"bookID\"\n"
    "WHERE f.\"id\" > ? AND f.\"sourceHash\" IS NULL AND f.\"format\" <> 'epub' AND b.\"isManaged\" = 1 "
    "AND b.\"isMissing\" = 0 AND b.\"deletedAt\" IS NULL ORDER BY f.\"id\" LIMIT ?";
constexpr std::string_view setHashSQL = "UPDATE \"bookFiles\" SET \"sourceHash\" = ? WHERE \"path\" = ?";

std::string_view lastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The position of the extension's dot in a file name, or npos (a leading dot starts no extension).
std::size_t extensionDot(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

// For "/lib/Dune.epub" this gives "Dune"; for "/lib/.notes" it gives ".notes", because a leading
// dot counts as part of the name.
std::string baseName(std::string_view path) {
    const std::string_view name = lastComponent(path);
    const auto dot = extensionDot(name);
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// No newline follows the last item, and an empty list gives "". The loader's split relies on one
// item per line, so an item must not contain a newline itself.
std::string joinLines(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += '\n';
        out += items[i];
    }
    return out;
}

// A format's place in the ranking; unlisted formats all rank after every listed one.
std::size_t rankOf(const std::vector<std::string>& ranking, std::string_view format) {
    // With the ranking epub, azw3, pdf, "azw3" gets 1 and an unlisted "mobi" gets 3. The
    // comparison is exact, so ranking entries must be spelled in lower case to match the result of
    // formatOfPath.
    for (std::size_t i = 0; i < ranking.size(); ++i)
        if (ranking[i] == format) return i;
    return ranking.size();
}

}  // namespace

double ImportLog::systemNow() {
    return metadata::secondsNow();
}

std::string ImportLog::formatOfPath(std::string_view path) {
    const std::string_view name = lastComponent(path);
    const auto dot = extensionDot(name);
    if (dot == std::string_view::npos) return {};
    const std::string_view extension = name.substr(dot + 1);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(extension.data(), static_cast<int32_t>(extension.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Files are grouped by book first, so that the pass over the books can hand each one over complete
// with its formats and hashes. An error in any of the three passes drops the partly built index.
DbResult<DuplicateIndex> ImportLog::loadDuplicateIndex(Connection& db) {
    DuplicateIndex index;

    std::unordered_map<std::int64_t, std::vector<DuplicateIndex::OfferedFile>> filesOf;
    auto files = db.forEachRow(bookFilesSQL, {}, [&](const Row& row) -> DbResult<void> {
        auto bookID = row.get<std::int64_t>("bookID");
        auto format = row.get<std::string>("format");
        auto hash = row.get<std::optional<std::string>>("sourceHash");
        if (!bookID) return std::unexpected(bookID.error());
        if (!format) return std::unexpected(format.error());
        if (!hash) return std::unexpected(hash.error());
        filesOf[*bookID].push_back({std::move(*format), std::move(*hash)});
        return {};
    });
    if (!files) return std::unexpected(files.error());

    auto books = db.forEachRow(booksSQL, {}, [&](const Row& row) -> DbResult<void> {
        RowDecoder d(row);
        const auto id = d.required<std::int64_t>("id");
        auto title = d.required<std::string>("title");
        auto author = d.required<std::string>("author");
        auto language = d.optional<std::string>("language");
        auto isbn = d.optional<std::string>("isbn");
        auto path = d.required<std::string>("path");
        // Failures of the reads above are collected and reported here, so none of those values may
        // be used before this check.
        if (auto s = d.finish(); !s) return std::unexpected(s.error());

        std::vector<DuplicateIndex::OfferedFile> offered;
        if (auto it = filesOf.find(id); it != filesOf.end()) offered = std::move(it->second);
        // A book without file rows still has to be comparable by format, so its main path stands
        // in as one file of unknown hash: "/lib/Dune.epub" yields "epub" with no hash.
        if (offered.empty()) offered.push_back({formatOfPath(path), std::nullopt});
        std::set<std::string> formats;
        for (const auto& file : offered) formats.insert(file.format);

        // A title equal to the file's base name may be nothing more than that name, so it has to
        // pass isRealTitle. A title that differs from the file name counts as real without that
        // test.
        const bool titleIsReal = title == baseName(path) ? BookIdentity::isRealTitle(title) : true;
        // This must come before the candidate is built: it copies the title, which the next
        // statement moves away.
        DuplicateIndex::Known known{id, title, path, std::move(formats)};
        DuplicateIndex::Candidate candidate{std::move(title), std::move(author), std::move(language), std::move(isbn),
                                            titleIsReal, std::move(offered)};
        index.add(known, candidate);
        return {};
    });
    if (!books) return std::unexpected(books.error());

    auto skipped = db.forEachRow(skippedSQL, {static_cast<std::int64_t>(ImportOutcome::skipped)},
                                 [&](const Row& row) -> DbResult<void> {
        auto bookID = row.get<std::int64_t>("bookID");
        auto hashes = row.get<std::string>("hashes");
        if (!bookID) return std::unexpected(bookID.error());
        if (!hashes) return std::unexpected(hashes.error());
        std::size_t start = 0;
        // For "a\nb" the passes take [0,1) and [2,3), then start becomes 4 and exceeds the size of
        // 3. Empty lines are skipped, and an empty text ends after one pass without adding a hash.
        while (start <= hashes->size()) {
            std::size_t end = hashes->find('\n', start);
            if (end == std::string::npos) end = hashes->size();
            if (end > start) index.addHash(hashes->substr(start, end - start), *bookID);
            start = end + 1;
        }
        return {};
    });
    if (!skipped) return std::unexpected(skipped.error());
    return index;
}

// Inserts all file rows first and only then considers a new main file. The early returns after the
// inserts are successes that keep the new rows and leave the book's row as it was.
DbResult<void> ImportLog::insertFormats(Connection& db, const std::vector<BookFileInfo>& files, std::int64_t bookID,
                                        bool markOutOfDate, const std::optional<std::vector<std::string>>& formatRanking) {
    if (files.empty()) return {};
    for (const auto& file : files) {
        Arguments arguments{bookID, file.format, file.path, file.stamp.size, file.stamp.modified,
                            file.sourceHash ? DatabaseValue(*file.sourceHash) : DatabaseValue()};
        if (auto s = db.execute(insertFileSQL, arguments); !s) return s;
    }
    if (!formatRanking) return {};

    auto mainPath = db.fetchValue<std::string>(mainPathSQL, {bookID});
    if (!mainPath) return std::unexpected(mainPath.error());
    // There is no main path to compare with, so nothing is promoted.
    if (!*mainPath) return {};

    const auto& ranking = *formatRanking;
    // Starting with the first file and replacing it only on a strictly lower rank means that the
    // earliest file wins among equals.
    const BookFileInfo* best = &files.front();
    for (const auto& file : files)
        if (rankOf(ranking, file.format) < rankOf(ranking, best->format)) best = &file;
    // Equal rank keeps the current main file. With the ranking epub, azw3, pdf and a PDF as main
    // file (2), a new azw3 (1) goes on to be promoted, while another PDF (2) or a mobi (3) stops
    // here.
    if (rankOf(ranking, best->format) >= rankOf(ranking, formatOfPath(**mainPath))) return {};

    // Both the out-of-date mark and the move of the cover from none to pending depend on the new
    // main file being an EPUB. Promoting another format writes false for the mark, even if the
    // caller asked for it.
    const bool epub = best->format == "epub";
    return db.execute(promoteSQL, {best->path, best->stamp.size, best->stamp.modified, epub && markOutOfDate,
                                   static_cast<std::int64_t>(CoverState::none), epub,
                                   static_cast<std::int64_t>(CoverState::pending), bookID});
}

DbResult<void> ImportLog::insertEvents(Connection& db, const std::vector<ImportEventDraft>& events, std::int64_t jobID,
                                       double createdAt) {
    for (const auto& event : events) {
        // Missing values are bound as NULL rather than as empty text. For hashes this matters
        // later, since the duplicate index selects events by "hashes" IS NOT NULL.
        Arguments arguments{jobID,
                            static_cast<std::int64_t>(event.outcome),
                            event.title,
                            event.detail ? DatabaseValue(*event.detail) : DatabaseValue(),
                            joinLines(event.sources),
                            event.bookID ? DatabaseValue(*event.bookID) : DatabaseValue(),
                            event.hashes.empty() ? DatabaseValue() : DatabaseValue(joinLines(event.hashes)),
                            createdAt,
                            event.trashed};
        if (auto s = db.execute(insertEventSQL, arguments); !s) return s;
    }
    return {};
}

DbResult<DuplicateIndex> ImportLog::duplicateIndex() const {
    return database_->read([](Connection& db) { return loadDuplicateIndex(db); });
}

DbResult<void> ImportLog::attachFormat(const std::vector<BookFileInfo>& files, std::int64_t bookID, bool markOutOfDate,
                                       const std::optional<std::vector<std::string>>& formatRanking) const {
    if (files.empty()) return {};
    return database_->write(
        [&](Connection& db) { return insertFormats(db, files, bookID, markOutOfDate, formatRanking); });
}

DbResult<void> ImportLog::recordImportEvent(const std::vector<ImportEventDraft>& events, std::int64_t jobID) const {
    if (events.empty()) return {};
    // The clock is read once, outside the write, so time spent in the write doesn't enter the
    // stamp.
    const double createdAt = now_();
    return database_->write([&](Connection& db) { return insertEvents(db, events, jobID, createdAt); });
}

DbResult<std::vector<std::pair<std::string, std::string>>> ImportLog::filesWithoutSourceHash(std::int64_t limit) const {
    // Starting after id 0 means starting at the first row, as SQLite numbers rows from 1 by
    // default. Repeated calls return the same files until their hashes are stored; a caller that
    // must get past some of them needs unhashedFiles.
    auto files = unhashedFiles(0, limit);
    if (!files) return std::unexpected(files.error());
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(files->size());
    for (auto& file : *files) pairs.emplace_back(std::move(file.path), std::move(file.format));
    return pairs;
}

// With matching ids 3, 7 and 9 and a limit of 2, a first call after 0 returns 3 and 7, and a call
// after 7 returns 9. An empty result means that nothing is left above the given id.
DbResult<std::vector<UnhashedFile>> ImportLog::unhashedFiles(std::int64_t afterFileID, std::int64_t limit) const {
    return database_->read([&](Connection& db) -> DbResult<std::vector<UnhashedFile>> {
        std::vector<UnhashedFile> files;
        auto s = db.forEachRow(unhashedSQL, {afterFileID, limit}, [&](const Row& row) -> DbResult<void> {
            auto id = row.get<std::int64_t>("id");
            auto path = row.get<std::string>("path");
            auto format = row.get<std::string>("format");
            if (!id) return std::unexpected(id.error());
            if (!path) return std::unexpected(path.error());
            if (!format) return std::unexpected(format.error());
            files.push_back({*id, std::move(*path), std::move(*format)});
            return {};
        });
        if (!s) return std::unexpected(s.error());
        return files;
    });
}

DbResult<void> ImportLog::setSourceHash(const std::vector<std::pair<std::string, std::string>>& hashes) const {
    if (hashes.empty()) return {};
    // All pairs share one write, and the first failure ends it. The statement takes the hash
    // before the path, the reverse of the order in each pair.
    return database_->write([&](Connection& db) -> DbResult<void> {
        for (const auto& [path, hash] : hashes)
            if (auto s = db.execute(setHashSQL, {hash, path}); !s) return s;
        return {};
    });
}

}  // namespace tomery::catalog
