/*
 * Stores named searches as rows of the collections table. New and edited values pass through
 * validate and checkNameFree before the SQL runs, with the name check and the statement inside the
 * same write callback. change and remove fetch the row first and hand back that earlier state,
 * which restore or restoreUnderFreeName can later put back through writeRow. Refusals and database
 * errors travel in the same CollectionError, told apart by its kind, while plain reads report
 * database errors alone.
 */
#include "Catalog/Stores/CollectionStore.hpp"

#include "Metadata/WallClock.hpp"
#include "Metadata/TextTools.hpp"

#include <chrono>

namespace tomery::catalog {

namespace {

struct Trimmed {
    std::string name;
    std::string query;
};

// Both values are trimmed before they are tested, so a name made of spaces counts as empty. With
// both blank the answer is emptyName. Callers go on with the trimmed copies, so " Sea " is checked
// and stored as "Sea".
std::expected<Trimmed, CollectionError> validate(std::string_view name, std::string_view query) {
    Trimmed t{std::string(metadata::text::trim(name)), std::string(metadata::text::trim(query))};
    if (t.name.empty()) return std::unexpected(CollectionError::emptyName());
    if (t.query.empty()) return std::unexpected(CollectionError::emptyQuery());
    return t;
}

// Fails with nameTaken when another collection (not `ignoring`) has the name, ASCII case ignored.
std::expected<void, CollectionError> checkNameFree(Connection& db, const std::string& name,
                                                   std::optional<std::int64_t> ignoring) {
    // IS NOT copes with a null second argument: on create `ignoring` is empty, the test becomes
    // "id" IS NOT NULL, and other rows still count. With != the comparison would give NULL and no
    // clash would ever be found. With an id given, a collection may keep its own name or change
    // just its letter case.
    auto taken = db.fetchOne("SELECT \"id\" FROM \"collections\" WHERE \"name\" = ? COLLATE NOCASE AND \"id\" IS NOT ?",
                             {name, ignoring});
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(CollectionError::nameTaken(name));
    return {};
}

// A missing row is a success holding an empty optional; the error side is left for the database.
DbResult<std::optional<SmartCollection>> fetchByID(Connection& db, std::int64_t id) {
    auto rows = SmartCollection::fetchAll(db, "WHERE \"id\" = ? LIMIT 1", {id});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<SmartCollection>{};
    return std::optional<SmartCollection>{std::move(rows->front())};
}

// The row back under its id with its creation time, or the existing row of that id with the name and search.
DbResult<void> writeRow(Connection& db, const SmartCollection& c) {
    // createdAt is bound for the insert but left out of the update, so a row that still exists
    // keeps its own creation time and a removed one gets back the time in `c`.
    return db.execute("INSERT INTO \"collections\"(\"id\", \"name\", \"query\", \"createdAt\") VALUES (?, ?, ?, ?)\n"
                      "ON CONFLICT(\"id\") DO UPDATE SET \"name\" = excluded.\"name\", \"query\" = excluded.\"query\"",
                      {c.id, c.name, c.query, c.createdAt});
}

}  // namespace

double CollectionStore::systemNow() {
    return metadata::secondsNow();
}

DbResult<std::vector<SmartCollection>> CollectionStore::all() const {
    return database_->read([](Connection& db) { return db.fetchRecords<SmartCollection>(SmartCollection::byName()); });
}

DbResult<std::optional<SmartCollection>> CollectionStore::collection(std::int64_t id) const {
    return database_->read([&](Connection& db) { return fetchByID(db, id); });
}

CollectionStore::Result<SmartCollection> CollectionStore::create(const std::string& name,
                                                                 const std::string& query) const {
    auto trimmed = validate(name, query);
    if (!trimmed) return std::unexpected(trimmed.error());
    const double createdAt = now_();
    return database_->write([&](Connection& db) -> Result<SmartCollection> {
        if (auto free = checkNameFree(db, trimmed->name, std::nullopt); !free) return std::unexpected(free.error());
        if (auto s = db.execute("INSERT INTO \"collections\"(\"name\", \"query\", \"createdAt\") VALUES (?, ?, ?)",
                                {trimmed->name, trimmed->query, createdAt});
            !s)
            return std::unexpected(s.error());
        auto stored = fetchByID(db, db.lastInsertedRowID());
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) return std::unexpected(CollectionError::notFound(-1));
        return std::move(**stored);
    });
}

CollectionStore::Result<SmartCollection> CollectionStore::change(std::int64_t id, const std::optional<std::string>& name,
                                                                 const std::optional<std::string>& query) const {
    return database_->write([&](Connection& db) -> Result<SmartCollection> {
        auto before = fetchByID(db, id);
        if (!before) return std::unexpected(before.error());
        if (!*before) return std::unexpected(CollectionError::notFound(id));
        // Absent values are filled in from the stored row before validation, so a call with
        // neither value writes the row's own contents back.
        auto trimmed = validate(name.value_or((*before)->name), query.value_or((*before)->query));
        if (!trimmed) return std::unexpected(trimmed.error());
        if (auto free = checkNameFree(db, trimmed->name, id); !free) return std::unexpected(free.error());
        if (auto s = db.execute("UPDATE \"collections\" SET \"name\" = ?, \"query\" = ? WHERE \"id\" = ?",
                                {trimmed->name, trimmed->query, id});
            !s)
            return std::unexpected(s.error());
        return std::move(**before);
    });
}

CollectionStore::Result<SmartCollection> CollectionStore::remove(std::int64_t id) const {
    return database_->write([&](Connection& db) -> Result<SmartCollection> {
        auto before = fetchByID(db, id);
        if (!before) return std::unexpected(before.error());
        if (!*before) return std::unexpected(CollectionError::notFound(id));
        if (auto s = db.execute("DELETE FROM \"collections\" WHERE \"id\" = ?", {id}); !s)
            return std::unexpected(s.error());
        return std::move(**before);
    });
}

CollectionStore::Result<void> CollectionStore::restore(const SmartCollection& c) const {
    return database_->write([&](Connection& db) -> Result<void> {
        // The collection's own id is left out of the check: when a change is undone that row still
        // exists, perhaps already under the name being restored.
        if (auto free = checkNameFree(db, c.name, c.id); !free) return std::unexpected(free.error());
        if (auto s = writeRow(db, c); !s) return std::unexpected(s.error());
        return {};
    });
}

CollectionStore::Result<SmartCollection> CollectionStore::restoreUnderFreeName(const SmartCollection& c) const {
    return database_->write([&](Connection& db) -> Result<SmartCollection> {
        SmartCollection restored = c;
        // Each candidate is built from the original name, not from the last try: with "Sea" and
        // "Sea (2)" taken, the loop ends on "Sea (3)".
        for (int n = 2;; ++n) {
            auto free = checkNameFree(db, restored.name, c.id);
            if (free) break;
            // Only a clash leads to another try; a database error has to leave here, or the loop
            // might never end.
            if (free.error().kind != CollectionError::Kind::nameTaken) return std::unexpected(free.error());
            restored.name = c.name + " (" + std::to_string(n) + ")";
        }
        if (auto s = writeRow(db, restored); !s) return std::unexpected(s.error());
        return restored;
    });
}

}  // namespace tomery::catalog
