/*
 * Answers questions about the catalog along two separate paths. A statement handed in as text must
 * pass a check of its leading keyword and then goes to the query runner, which is given the
 * catalog's path and not the shared database. The fixed reads pass a lambda to database_->read,
 * run one or more statements on the connection it supplies, and give up at the first error without
 * returning part of a result. Lists of ids travel into SQL as one JSON array.
 */
#include "Catalog/Queries/LibraryQueries.hpp"

#include "Catalog/Database/DatabaseMigrator.hpp"
#include "Catalog/Records/FixState.hpp"
#include "Catalog/Records/JobState.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>

namespace tomery::catalog {

namespace {

namespace text = metadata::text;

// An in-memory SQLite database normally belongs to the connection that opened it, so opening the
// same path again would not reach this catalog's data. Testing prefixes also catches forms with
// parameters after the name, and an empty path counts as no file.
bool isFileCatalog(const std::string& path) {
    return !path.empty() && !path.starts_with(":memory:") && !path.starts_with("file::memory:");
}

// Ids 3 and 7 give "[3,7]", and no ids give "[]". json_each turns the text back into rows, so a
// list of any length takes one bound parameter and stays clear of SQLite's limit on their number.
// Integers need no escaping.
std::string jsonIDs(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

// The value is wrapped twice, once for a failed read and once for NULL, and both end as 0. A
// column name that matches no alias in countsSQL would therefore show as a zero, not as an error,
// so the two must be changed together.
std::int64_t countOf(const Row& row, std::string_view column) {
    auto value = row.get<std::optional<std::int64_t>>(column);
    return value && *value ? **value : 0;
}

// Scalar subqueries without an outer FROM give exactly one row, even for an empty catalog. The
// numbers overlap: ten undeleted books of which two are missing give "books" 10 and "missing" 2.
// Series of missing books count here, though NamedCount::seriesQuery leaves them out, and tags
// count even when no book carries them.
constexpr std::string_view countsSQL =
    "SELECT (SELECT count(*) FROM \"books\" WHERE \"deletedAt\" IS NULL) AS \"books\", "
    "(SELECT count(*) FROM \"books\" WHERE \"deletedAt\" IS NULL AND \"isMissing\" = 1) AS \"missing\", "
    "(SELECT count(*) FROM \"books\" WHERE \"deletedAt\" IS NOT NULL) AS \"deleted\", "
    "(SELECT count(DISTINCT \"seriesName\") FROM \"books\" WHERE \"deletedAt\" IS NULL "
    "AND \"seriesName\" IS NOT NULL) AS \"series\", "
    "(SELECT count(*) FROM \"tags\") AS \"tags\", "
    "(SELECT count(*) FROM \"bookFixes\" WHERE \"state\" = ?) AS \"fixes\"";

}  // namespace

// The parameter has been moved into the base class by the time the body runs, so the body must ask
// database_ and not `database`. A null database leaves the runner unset as well.
LibraryQueries::LibraryQueries(std::shared_ptr<DatabaseWriter> database) : CatalogStore(std::move(database)) {
    if (database_ && isFileCatalog(database_->path())) runner_ = std::make_shared<QueryRunner>(database_->path());
}

std::string LibraryQueries::leadingKeyword(std::string_view sql) {
    std::size_t pos = 0;
    while (pos < sql.size()) {
        std::size_t length = 1;
        const char32_t c = text::codePointAt(sql, pos, length);
        if (text::isWhitespace(c) || text::isNewline(c)) {
            // A step of at least one byte guarantees that the loop ends, whatever length the
            // decoder reports.
            pos += std::max<std::size_t>(length, 1);
            continue;
        }
        const std::string_view rest = sql.substr(pos);
        if (rest.starts_with("--")) {
            const auto end = rest.find('\n');
            if (end == std::string_view::npos) return {};
            pos += end + 1;
            continue;
        }
        if (rest.starts_with("/*")) {
            const auto end = rest.find("*/", 2);
            if (end == std::string_view::npos) return {};
            pos += end + 2;
            continue;
        }
        break;
    }
    std::string word;
    // The casts matter because std::isalpha and std::tolower are undefined for negative values,
    // which bytes of non-ASCII text have where char is signed.
    while (pos < sql.size() && std::isalpha(static_cast<unsigned char>(sql[pos])))
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[pos++])));
    return word;
}

std::expected<QueryResult, QueryError> LibraryQueries::runQuery(std::string_view sql,
                                                                const std::vector<QueryValue>& arguments,
                                                                std::int64_t limit,
                                                                std::chrono::nanoseconds timeLimit,
                                                                std::stop_token stop, QueryBounds bounds) const {
    // The keyword is judged before the runner is looked at, so a statement that is not a read gets
    // the same refusal with an in-memory catalog. It is only a first sorting: SQLite also lets
    // WITH introduce an INSERT, UPDATE or DELETE, so keeping the catalog unchanged rests on the
    // read-only runner.
    const std::string keyword = leadingKeyword(sql);
    if (std::ranges::find(readKeywords, keyword) == readKeywords.end())
        return std::unexpected(QueryRefusal::notARead());
    if (!runner_) return std::unexpected(DatabaseError::misuse("Queries need a catalog file."));
    return runner_->run(sql, arguments, limit, timeLimit, std::move(stop), bounds);
}

DbResult<std::vector<TableSchema>> LibraryQueries::tableSchemas() const {
    return database_->read([&](Connection& db) -> DbResult<std::vector<TableSchema>> {
        std::vector<TableSchema> tables;
        // In LIKE an underscore stands for exactly one character, so 'booksFTS_%' drops names that
        // go on after "booksFTS" but keeps "booksFTS" itself.
        auto names = db.fetchAll(
            "SELECT \"name\" FROM sqlite_schema WHERE \"type\" IN ('table', 'view') AND \"name\" NOT LIKE 'sqlite_%' "
            "AND \"name\" != ? AND \"name\" NOT LIKE 'booksFTS_%' AND \"name\" NOT LIKE 'summaryFTS_%' "
            "ORDER BY \"name\"",
            {std::string(DatabaseMigrator::recordTable)});
        if (!names) return std::unexpected(names.error());
        for (const auto& row : *names) {
            TableSchema table;
            auto name = row.get<std::string>("name");
            if (!name) return std::unexpected(name.error());
            table.name = *name;
            auto columns = db.fetchAll(
                "SELECT \"name\", \"type\", \"notnull\", \"pk\" FROM pragma_table_info(?)", {table.name});
            if (!columns) return std::unexpected(columns.error());
            for (const auto& c : *columns) {
                RowDecoder d(c);
                TableSchema::Column column;
                column.name = d.required<std::string>("name");
                column.type = d.optional<std::string>("type").value_or("");
                column.notNull = d.required<std::int64_t>("notnull") != 0;
                // SQLite numbers the columns of a primary key from 1 and gives 0 to the others, so
                // a key of two columns marks both.
                column.primaryKey = d.required<std::int64_t>("pk") > 0;
                // The decoder hands out plain values, and a failed one shows only in finish(), so
                // it is asked before the column is kept.
                if (auto s = d.finish(); !s) return std::unexpected(s.error());
                table.columns.push_back(std::move(column));
            }
            tables.push_back(std::move(table));
        }
        return tables;
    });
}

DbResult<LibraryCounts> LibraryQueries::counts() const {
    return database_->read([&](Connection& db) -> DbResult<LibraryCounts> {
        auto row = db.fetchOne(countsSQL, {FixState::proposed});
        if (!row) return std::unexpected(row.error());
        LibraryCounts counts;
        if (*row) {
            counts.books = countOf(**row, "books");
            counts.missing = countOf(**row, "missing");
            counts.recentlyDeleted = countOf(**row, "deleted");
            counts.series = countOf(**row, "series");
            counts.tags = countOf(**row, "tags");
            counts.fixesToReview = countOf(**row, "fixes");
        }
        // Unlike the other figures, running jobs are returned as whole records, the highest id
        // first.
        auto jobs = Job::fetchAll(db, "WHERE \"state\" = ? ORDER BY \"id\" DESC", {JobState::running});
        if (!jobs) return std::unexpected(jobs.error());
        counts.runningJobs = std::move(*jobs);
        return counts;
    });
}

// Ids that name no book are absent from the map, not false, and repeated ids collapse: 5, 5 and 9,
// with book 5 deleted and no book 9, give one entry, 5 to true.
DbResult<std::map<std::int64_t, bool>> LibraryQueries::deletedFlags(const std::vector<std::int64_t>& ids) const {
    if (ids.empty()) return std::map<std::int64_t, bool>{};
    return database_->read([&](Connection& db) -> DbResult<std::map<std::int64_t, bool>> {
        std::map<std::int64_t, bool> flags;
        auto status = db.forEachRow(
            "SELECT \"id\", \"deletedAt\" IS NOT NULL AS \"deleted\" FROM \"books\" "
            "WHERE \"id\" IN (SELECT \"value\" FROM json_each(?))",
            {jsonIDs(ids)}, [&](const Row& row) -> DbResult<void> {
                auto id = row.get<std::int64_t>("id");
                auto deleted = row.get<std::int64_t>("deleted");
                if (!id) return std::unexpected(id.error());
                if (!deleted) return std::unexpected(deleted.error());
                flags[*id] = *deleted != 0;
                return {};
            });
        if (!status) return std::unexpected(status.error());
        return flags;
    });
}

DbResult<std::pair<std::int64_t, std::set<std::int64_t>>> LibraryQueries::countShown(
    const BookFilter& filter, const std::set<std::int64_t>& ids) const {
    return database_->read([&](Connection& db) -> DbResult<std::pair<std::int64_t, std::set<std::int64_t>>> {
        auto resolved = filter.resolvingCollection(db);
        if (!resolved) return std::unexpected(resolved.error());
        // Both statements below wrap this same text as a subquery, so the count and the membership
        // test follow one definition of what is shown, including any limit the query carries.
        const SQLFragment shown = resolved->query().sql("\"id\"");
        auto count = db.fetchValue<std::int64_t>("SELECT count(*) FROM (" + shown.text + ")", shown.arguments);
        if (!count) return std::unexpected(count.error());
        std::set<std::int64_t> among;
        if (!ids.empty()) {
            Arguments arguments = shown.arguments;
            // Placeholders are filled by position. The JSON array goes last because its "?"
            // follows those inside the wrapped text.
            arguments.emplace_back(jsonIDs(std::vector<std::int64_t>(ids.begin(), ids.end())));
            auto status = db.forEachRow(
                "SELECT \"id\" FROM (" + shown.text + ") WHERE \"id\" IN (SELECT \"value\" FROM json_each(?))",
                arguments, [&](const Row& row) -> DbResult<void> {
                    auto id = row.get<std::int64_t>("id");
                    if (!id) return std::unexpected(id.error());
                    among.insert(*id);
                    return {};
                });
            if (!status) return std::unexpected(status.error());
        }
        return std::pair{count->value_or(0), std::move(among)};
    });
}

DbResult<std::vector<DeviceSummary>> LibraryQueries::deviceSummaries() const {
    return database_->read([](Connection& db) { return DeviceSummary::everyDevice(db); });
}

DbResult<std::vector<PersonCount>> LibraryQueries::personCounts() const {
    return database_->read([](Connection& db) { return PersonCount::fetchPeople(db); });
}

// The statement has no ORDER BY, so callers must not rely on the order of the copies.
DbResult<std::vector<DeviceCopyRecord>> LibraryQueries::deviceCopies(std::int64_t bookID) const {
    return database_->read([&](Connection& db) -> DbResult<std::vector<DeviceCopyRecord>> {
        std::vector<DeviceCopyRecord> copies;
        auto status = db.forEachRow(
            "SELECT \"deviceID\", \"path\", \"copiedAt\" FROM \"deviceCopies\" WHERE \"bookID\" = ?", {bookID},
            [&](const Row& row) -> DbResult<void> {
                RowDecoder d(row);
                // The values fill the record by position, so this order must follow the order of
                // its fields.
                DeviceCopyRecord copy{d.required<std::int64_t>("deviceID"), d.required<std::string>("path"),
                                      d.required<double>("copiedAt")};
                if (auto s = d.finish(); !s) return s;
                copies.push_back(std::move(copy));
                return {};
            });
        if (!status) return std::unexpected(status.error());
        return copies;
    });
}

DbResult<std::vector<BookOwnerChip>> LibraryQueries::owners(std::int64_t bookID) const {
    return database_->read([&](Connection& db) { return fetchRows<BookOwnerChip>(db, BookOwnerChip::forBook(bookID)); });
}

DbResult<std::vector<BookDevice>> LibraryQueries::bookDevices(std::int64_t bookID) const {
    return database_->read([&](Connection& db) { return fetchRows<BookDevice>(db, BookDevice::forBook(bookID)); });
}

DbResult<std::vector<PersonProgress>> LibraryQueries::progress(std::int64_t bookID) const {
    return database_->read(
        [&](Connection& db) { return fetchRows<PersonProgress>(db, PersonProgress::forBook(bookID)); });
}

DbResult<std::pair<std::vector<DeviceBook>, std::int64_t>> LibraryQueries::deviceBooks(std::int64_t deviceID,
                                                                                       DeviceBook::Shown shown,
                                                                                       std::int64_t limit,
                                                                                       std::int64_t offset) const {
    return database_->read([&](Connection& db) -> DbResult<std::pair<std::vector<DeviceBook>, std::int64_t>> {
        const SQLFragment where = DeviceBook::whereShown(deviceID, shown);
        // The limit and then the offset are added after the condition's own values, matching the
        // order of the placeholders. The total is counted without them: 120 matching files with
        // limit 50 and offset 100 give 20 rows and the total 120.
        Arguments arguments = where.arguments;
        arguments.emplace_back(limit);
        arguments.emplace_back(offset);
        auto rows = DeviceBook::fetchAll(
            db, "WHERE " + where.text + " ORDER BY \"title\" COLLATE NOCASE LIMIT ? OFFSET ?", arguments);
        if (!rows) return std::unexpected(rows.error());
        const SQLFragment counting = DeviceBook::countShown(deviceID, shown);
        auto count = db.fetchValue<std::int64_t>(counting.text, counting.arguments);
        if (!count) return std::unexpected(count.error());
        return std::pair{std::move(*rows), count->value_or(0)};
    });
}

}  // namespace tomery::catalog
