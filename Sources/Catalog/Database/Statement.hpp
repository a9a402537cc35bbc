#pragma once
#include "Catalog/Database/DatabaseChanges.hpp"
#include "Catalog/Database/DatabaseError.hpp"
#include "Catalog/Database/DatabaseRegion.hpp"
#include "Catalog/Database/DatabaseValue.hpp"
#include "Catalog/Database/Row.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>

struct sqlite3_stmt;

namespace tomery::catalog {

class Connection;

// A prepared statement of one connection. Parameters are bound, never spliced into the SQL text. What the statement
// reads and writes (through its triggers and foreign-key actions too) is known from the authorizer once it is
// prepared.
class Statement {
public:
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    const std::string& sql() const { return sql_; }
    int parameterCount() const;
    bool isReadOnly() const;
    // Tables and columns the statement reads.
    const DatabaseRegion& readRegion() const { return reads_; }
    // Tables the statement may write: its own target, trigger bodies, foreign-key actions.
    const DatabaseChanges& writeRegion() const { return writes_; }
    const std::shared_ptr<const ColumnNames>& columns() const { return columns_; }

    // Resets the statement and binds the values to its parameters in order. The count must match.
    DbResult<void> bind(std::span<const DatabaseValue> arguments);
    // Binds one named parameter (":name", "@name" or "$name").
    DbResult<void> bind(std::string_view name, const DatabaseValue& value);
    DbResult<void> bind(int index, const DatabaseValue& value);  // 1-based, as SQLite counts
    // Binds text without copying it, for statements run at once: the text must stay in place until the statement
    // has run to its end.
    DbResult<void> bindTextInPlace(int index, std::string_view text);
    void reset();

    // Runs one step: true when a row is ready (read it with row()), false when the statement is done.
    DbResult<bool> step();
    Row row() const;
    // The current row's values in place, by position from 0, for readers that make no Row: a value's kind, then
    // its integer, real or text. A text is valid until the next step.
    enum class Kind { null, integer, real, text, blob };
    Kind kind(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string_view text(int column) const;
    // Steps to the end.
    DbResult<void> run();

private:
    friend class Connection;
    Statement(Connection& connection, sqlite3_stmt* handle, std::string sql);

    Connection& connection_;
    sqlite3_stmt* handle_;
    std::string sql_;
    std::shared_ptr<const ColumnNames> columns_;
    DatabaseRegion reads_;
    DatabaseChanges writes_;
    bool started_ = false;
};

}  // namespace tomery::catalog
