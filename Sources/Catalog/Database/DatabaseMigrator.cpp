/*
 * Brings a database up to date by running the registered steps in order and recording the name of
 * each one that finishes. migrate compares its list with the record table and hands the pending
 * steps to apply, which gives each its own transaction. The run holds the writer as a barrier but
 * outside a transaction, because apply must switch foreign key enforcement and SQLite ignores that
 * switch while a transaction is open.
 */
#include "Catalog/Database/DatabaseMigrator.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <sqlite3.h>

namespace tomery::catalog {

void DatabaseMigrator::registerMigration(std::string identifier, ForeignKeyChecks checks, Step step) {
    migrations_.push_back({std::move(identifier), checks, std::move(step)});
}

void DatabaseMigrator::registerMigration(std::string identifier, ForeignKeyChecks checks, std::string script) {
    registerMigration(std::move(identifier), checks,
                      [script = std::move(script)](Connection& c) { return c.executeScript(script); });
}

std::vector<std::string> DatabaseMigrator::identifiers() const {
    std::vector<std::string> ids;
    for (const auto& m : migrations_) ids.push_back(m.identifier);
    return ids;
}

// A database that was never migrated has no record table, so sqlite_master is asked first and the
// answer is an empty list instead of an error.
DbResult<std::vector<std::string>> DatabaseMigrator::appliedIdentifiers(Connection& connection) {
    auto exists = connection.fetchValue<std::int64_t>(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(recordTable)});
    if (!exists) return std::unexpected(exists.error());
    std::vector<std::string> ids;
    if (exists->value_or(0) == 0) return ids;
    auto status = connection.forEachRow(fmt::format("SELECT \"identifier\" FROM \"{}\" ORDER BY rowid", recordTable),
                                        {}, [&](const Row& row) -> DbResult<void> {
                                            auto id = row.get<std::string>("identifier");
                                            if (!id) return std::unexpected(id.error());
                                            ids.push_back(std::move(*id));
                                            return {};
                                        });
    if (!status) return std::unexpected(status.error());
    return ids;
}

DbResult<void> DatabaseMigrator::migrate(DatabaseWriter& writer, std::optional<std::string_view> target) const {
    // One past the final index to run: a target found at index 2 gives 3, no target gives the full
    // count. An unknown target fails before the writer is taken.
    std::size_t last = migrations_.size();
    if (target) {
        auto it = std::find_if(migrations_.begin(), migrations_.end(),
                               [&](const Migration& m) { return m.identifier == *target; });
        if (it == migrations_.end())
            return std::unexpected(DatabaseError::misuse(fmt::format("There is no migration \"{}\".", *target)));
        last = static_cast<std::size_t>(it - migrations_.begin()) + 1;
    }
    return writer.barrierWriteWithoutTransaction([&](Connection& c) -> DbResult<void> {
        auto applied = appliedIdentifiers(c);
        if (!applied) return std::unexpected(applied.error());
        // Read once before the loop, so identifiers must be unique: a second migration of the same
        // name in this run would fail on the record table's primary key.
        std::set<std::string> done(applied->begin(), applied->end());
        for (std::size_t i = 0; i < last; ++i) {
            if (done.contains(migrations_[i].identifier)) continue;
            if (auto s = apply(c, migrations_[i]); !s) return s;
        }
        return {};
    });
}

DbResult<void> DatabaseMigrator::apply(Connection& c, const Migration& migration) const {
    auto create = c.execute(fmt::format(
        "CREATE TABLE IF NOT EXISTS \"{}\" (\"identifier\" TEXT NOT NULL PRIMARY KEY) STRICT", recordTable));
    if (!create) return create;

    const bool deferred = migration.checks == ForeignKeyChecks::deferred;
    auto enforced = c.fetchValue<std::int64_t>("PRAGMA foreign_keys");
    if (!enforced) return std::unexpected(enforced.error());
    // Remembered so that a connection that had enforcement off beforehand is not left with it on.
    const bool wasEnforced = enforced->value_or(0) != 0;
    if (deferred && wasEnforced)
        if (auto s = c.execute("PRAGMA foreign_keys = OFF"); !s) return s;

    auto body = [&]() -> DbResult<void> {
        if (auto s = c.beginTransaction(TransactionKind::immediate); !s) return s;
        if (auto s = migration.step(c); !s) return s;
        // With enforcement off, COMMIT would not notice broken keys, so they are looked for while
        // the changes can still be rolled back. The error names only the first.
        if (deferred) {
            auto violations = c.foreignKeyViolations();
            if (!violations) return std::unexpected(violations.error());
            if (!violations->empty())
                return std::unexpected(DatabaseError::sqlite(
                    SQLITE_CONSTRAINT_FOREIGNKEY,
                    fmt::format("FOREIGN KEY constraint failed: {}", violations->front())));
        }
        if (auto s = c.execute(fmt::format("INSERT INTO \"{}\" (\"identifier\") VALUES (?)", recordTable),
                               {migration.identifier});
            !s)
            return s;
        return c.commit();
    };
    auto status = body();
    if (!status) (void)c.rollback();
    if (deferred && wasEnforced)
        if (auto s = c.execute("PRAGMA foreign_keys = ON"); !s && status) status = s;
    return status;
}

}  // namespace tomery::catalog
