// Recently Deleted: soft deletion, putting back, purging, snapshots of deleted books and their restore.
#include "Catalog/Stores/BookStore.hpp"

#include "Catalog/Database/Chunked.hpp"
#include "Metadata/TextTools.hpp"

#include <fmt/format.h>

#include <limits>

namespace tomery::catalog {

namespace {

// Caps how many ids share one transaction: 450 ids are written as slices of 200, 200 and 50.
constexpr std::size_t sliceSize = 200;

// Runs `sql` once per id, one transaction per slice, raising `edits` before each slice. With `collect`, the ids
// whose statement changed a row come back in the order given.
DbResult<std::vector<std::int64_t>> writeSlices(DatabaseWriter& database, UserEdits& edits,
                                                const std::vector<std::int64_t>& bookIDs, std::string_view sql,
                                                const std::function<Arguments(std::int64_t)>& arguments, bool collect) {
    std::vector<std::int64_t> done;
    for (const auto slice : chunked(bookIDs, sliceSize)) {
        // Raised before the write, so the count moves even when the slice then fails or changes no
        // row.
        edits.bump();
        auto written = database.write([&](Connection& c) -> DbResult<std::vector<std::int64_t>> {
            std::vector<std::int64_t> changed;
            for (const auto id : slice) {
                if (auto s = c.execute(sql, arguments(id)); !s) return std::unexpected(s.error());
                // The change count belongs to the statement just run, so it has to be read before
                // the next id's statement. An id whose WHERE clause matched no row is left out.
                if (collect && c.changesCount() > 0) changed.push_back(id);
            }
            return changed;
        });
        // An error ends the run with no ids returned, although slices before the failing one have
        // already been written.
        if (!written) return std::unexpected(written.error());
        done.insert(done.end(), written->begin(), written->end());
    }
    return done;
}

// The query must name its result column "id". The ids keep the order the query gives them, and the
// first row that fails to decode ends the read with its error.
DbResult<std::vector<std::int64_t>> ids(Connection& c, std::string_view sql, const Arguments& arguments) {
    std::vector<std::int64_t> found;
    auto status = c.forEachRow(sql, arguments, [&](const Row& row) -> DbResult<void> {
        auto id = row.get<std::int64_t>("id");
        if (!id) return std::unexpected(id.error());
        found.push_back(*id);
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return found;
}

// The text a path column holds (a blob counts when it is UTF-8); absent for any other value.
std::optional<std::string> pathText(const DatabaseValue& value) {
    if (const auto* text = value.text()) return *text;
    if (const auto* blob = value.blob()) {
        // The bytes are checked before they serve as a lookup key; a blob that is not UTF-8 counts
        // as no path, so its column stays as it was.
        std::string bytes(blob->bytes.begin(), blob->bytes.end());
        if (metadata::text::isValidUTF8(bytes)) return bytes;
    }
    return std::nullopt;
}

// The columns with "path" replaced by its entry in `paths`, when it has one.
BookSnapshot::Columns remapped(BookSnapshot::Columns columns, const std::unordered_map<std::string, std::string>& paths) {
    // Only a whole stored path matches an entry, never a folder prefix. Columns without a path, or
    // with a path that has no entry, come back unchanged.
    const auto column = columns.find("path");
    if (column == columns.end()) return columns;
    if (const auto path = pathText(column->second))
        if (const auto entry = paths.find(*path); entry != paths.end()) column->second = DatabaseValue(entry->second);
    return columns;
}

// Identifiers can't be bound as parameters, so they are quoted into the SQL text. A quote inside a
// name is doubled: a"b becomes "a""b".
std::string quotedName(std::string_view name) {
    std::string quoted = "\"";
    for (const char ch : name) {
        if (ch == '"') quoted += '"';
        quoted += ch;
    }
    quoted += '"';
    return quoted;
}

}  // namespace

// Only managed books that are not yet deleted are marked, so a second call keeps the first
// deletion time. The result lists just the books this call marked, and an id given twice appears
// once.
DbResult<std::vector<std::int64_t>> BookStore::markDeleted(const std::vector<std::int64_t>& bookIDs, double deletedAt) {
    return writeSlices(
        *database_, *edits_, bookIDs,
        "UPDATE \"books\" SET \"deletedAt\" = ? WHERE \"id\" = ? AND \"isManaged\" = 1 AND \"deletedAt\" IS NULL",
        [&](std::int64_t id) { return Arguments{deletedAt, id}; }, true);
}

// Clears the deletion mark and nothing else; the stored path stays as it is. Books that were not
// marked are absent from the result.
DbResult<std::vector<std::int64_t>> BookStore::putBack(const std::vector<std::int64_t>& bookIDs) {
    return writeSlices(*database_, *edits_, bookIDs,
                       "UPDATE \"books\" SET \"deletedAt\" = NULL WHERE \"id\" = ? AND \"deletedAt\" IS NOT NULL",
                       [](std::int64_t id) { return Arguments{id}; }, true);
}

// The statement does not look at "deletedAt", so a book that was never marked as deleted is
// removed too. Callers must pass only ids that are meant to go.
DbResult<void> BookStore::purge(const std::vector<std::int64_t>& bookIDs) {
    auto done = writeSlices(*database_, *edits_, bookIDs, "DELETE FROM \"books\" WHERE \"id\" = ?",
                            [](std::int64_t id) { return Arguments{id}; }, false);
    if (!done) return std::unexpected(done.error());
    return {};
}

// Lists deleted books oldest first. The comparison is strict, so a book deleted exactly at the
// cutoff is left out; without a cutoff the largest double stands in for it.
DbResult<std::vector<std::int64_t>> BookStore::deletedBefore(std::optional<double> before) {
    const double cutoff = before.value_or(std::numeric_limits<double>::max());
    return database_->read([&](Connection& c) {
        return ids(c,
                   "SELECT \"id\" FROM \"books\" WHERE \"deletedAt\" IS NOT NULL AND \"deletedAt\" < ? "
                   "ORDER BY \"deletedAt\"",
                   {cutoff});
    });
}

// Finds both kinds of mismatch between mark and place: first the marked books whose path lies
// outside the folder, then the unmarked ones whose path lies inside it.
DbResult<BookStore::MisplacedBooks> BookStore::misplacedDeleted(const std::filesystem::path& recentlyDeletedFolder) {
    std::string folder = recentlyDeletedFolder.string();
    // The closing slash keeps a sibling such as "/Books/Deleted Old/a.epub" from matching the
    // folder "/Books/Deleted".
    if (!folder.ends_with('/')) folder += '/';
    return database_->read([&](Connection& c) -> DbResult<MisplacedBooks> {
        // Comparing a prefix with substr keeps "%" and "_" in a folder name literal, which LIKE
        // would treat as wildcards. In SQLite NOT binds more loosely than "=", so it negates the
        // whole comparison.
        auto outside = ids(c,
                           "SELECT \"id\" FROM \"books\" WHERE \"deletedAt\" IS NOT NULL AND "
                           "NOT substr(\"path\", 1, length(?)) = ?",
                           {folder, folder});
        if (!outside) return std::unexpected(outside.error());
        // The paths that start with the folder sort from "<folder>/" up to "<folder>0": the range reads them
        // from the path's index instead of every row.
        std::string past = folder;
        // The last character is certain to be the slash by now, and '/' + 1 is '0':
        // "/Books/Deleted/" gives the upper bound "/Books/Deleted0".
        past.back() = '/' + 1;
        auto inside = ids(c,
                          "SELECT \"id\" FROM \"books\" WHERE \"path\" >= ? AND \"path\" < ? AND "
                          "\"deletedAt\" IS NULL AND substr(\"path\", 1, length(?)) = ?",
                          {folder, past, folder, folder});
        if (!inside) return std::unexpected(inside.error());
        return MisplacedBooks{std::move(*outside), std::move(*inside)};
    });
}

// Gathers the book's row, tag names, reading position and file records in one read. An unknown id
// gives an empty optional, not an error. The book row is copied with all its columns, id included,
// which lets restoreSnapshot insert it under the same id.
DbResult<std::optional<BookSnapshot>> BookStore::snapshot(std::int64_t bookID) {
    return database_->read([&](Connection& c) -> DbResult<std::optional<BookSnapshot>> {
        auto row = c.fetchOne("SELECT * FROM \"books\" WHERE \"id\" = ?", {bookID});
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<BookSnapshot>{};
        BookSnapshot snapshot;
        snapshot.id = bookID;
        snapshot.book = BookSnapshot::columnsOf(**row);

        auto status = c.forEachRow(
            "SELECT \"tags\".\"name\" FROM \"bookTags\" JOIN \"tags\" ON \"tags\".\"id\" = \"tagID\" "
            "WHERE \"bookID\" = ? ORDER BY \"tags\".\"id\"",
            {bookID}, [&](const Row& tag) -> DbResult<void> {
                auto name = tag.get<std::string>("name");
                if (!name) return std::unexpected(name.error());
                snapshot.tags.push_back(std::move(*name));
                return {};
            });
        if (!status) return std::unexpected(status.error());

        // A book without a reading position leaves this part unset, and restoreSnapshot then
        // inserts none.
        auto position = c.fetchOne("SELECT * FROM \"readingPositions\" WHERE \"bookID\" = ?", {bookID});
        if (!position) return std::unexpected(position.error());
        if (*position) snapshot.position = BookSnapshot::columnsOf(**position);

        auto files = c.fetchRecords<BookFileInfo>(
            "SELECT \"format\", \"path\", \"size\", \"modified\", \"sourceHash\" FROM \"bookFiles\" WHERE \"bookID\" = ?",
            {bookID});
        if (!files) return std::unexpected(files.error());
        snapshot.files = std::move(*files);
        return std::optional<BookSnapshot>{std::move(snapshot)};
    });
}

// Puts the rows back in one write, the book first because the rows after it carry its id. `paths`
// maps a recorded path to the one the file has now; paths without an entry are written as
// recorded.
DbResult<void> BookStore::restoreSnapshot(const BookSnapshot& snapshot,
                                          const std::unordered_map<std::string, std::string>& paths) {
    edits_->bump();
    return database_->write([&](Connection& c) -> DbResult<void> {
        if (auto s = insertRow(c, "books", remapped(snapshot.book, paths)); !s) return s;
        for (const auto& file : snapshot.files) {
            const auto entry = paths.find(file.path);
            const std::string& path = entry == paths.end() ? file.path : entry->second;
            if (auto s = c.execute("INSERT INTO \"bookFiles\"(\"bookID\", \"format\", \"path\", \"size\", \"modified\", "
                                   "\"sourceHash\") VALUES (?, ?, ?, ?, ?, ?)",
                                   {snapshot.id, file.format, path, file.stamp.size, file.stamp.modified,
                                    file.sourceHash});
                !s)
                return s;
        }
        if (auto s = writeTags(c, snapshot.tags, snapshot.id); !s) return s;
        // The reading position names the book's file, so it follows the file to where it came back.
        if (snapshot.position)
            if (auto s = insertRow(c, "readingPositions", remapped(*snapshot.position, paths)); !s) return s;
        return {};
    });
}

DbResult<void> BookStore::insertRow(Connection& c, std::string_view table, const BookSnapshot::Columns& columns) {
    // Without columns the statement would read INSERT INTO "books"() VALUES (), which SQLite
    // rejects as a syntax error.
    if (columns.empty()) return std::unexpected(DatabaseError::misuse(fmt::format("No columns to insert into {}.", table)));
    std::string names;
    std::string marks;
    Arguments values;
    // Names, marks and values grow in step, so the nth mark binds the nth column. The comma test
    // relies on `values` being filled last: columns id and title give ("id", "title") VALUES (?,
    // ?).
    for (const auto& [name, value] : columns) {
        if (!values.empty()) {
            names += ", ";
            marks += ", ";
        }
        names += quotedName(name);
        marks += '?';
        values.push_back(value);
    }
    return c.execute(fmt::format("INSERT INTO {}({}) VALUES ({})", quotedName(table), names, marks), values);
}

}  // namespace tomery::catalog
