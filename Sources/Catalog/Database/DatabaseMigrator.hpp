#pragma once
#include "Catalog/Database/DatabaseError.hpp"
#include "Catalog/Database/DatabaseWriter.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

// How a migration treats foreign keys. `deferred`: enforcement is off while it runs and the whole database is
// checked for violations before its commit; `immediate`: enforcement stays on, a statement that breaks a key fails.
enum class ForeignKeyChecks { deferred, immediate };

// An ordered list of named schema migrations. Each applied identifier is recorded in the table
// "tomery_migrations" in the same transaction as the migration's changes, so a migration runs exactly once.
class DatabaseMigrator {
public:
    using Step = std::function<DbResult<void>(Connection&)>;
    static constexpr std::string_view recordTable = "tomery_migrations";

    void registerMigration(std::string identifier, ForeignKeyChecks checks, Step step);
    // A migration that runs one multi-statement SQL script.
    void registerMigration(std::string identifier, ForeignKeyChecks checks, std::string script);

    // Applies, in registration order, the registered migrations up to and including `target` (all when absent)
    // that are not recorded yet, each in its own IMMEDIATE transaction, with no read or other write running. The
    // first failure rolls that migration back and ends the run with its error; earlier ones stay applied.
    DbResult<void> migrate(DatabaseWriter& writer, std::optional<std::string_view> target = std::nullopt) const;

    // The identifiers recorded in the database, in the order they were applied.
    static DbResult<std::vector<std::string>> appliedIdentifiers(Connection& connection);
    std::vector<std::string> identifiers() const;

private:
    struct Migration {
        std::string identifier;
        ForeignKeyChecks checks;
        Step step;
    };
    DbResult<void> apply(Connection& connection, const Migration& migration) const;

    std::vector<Migration> migrations_;
};

}  // namespace tomery::catalog
