#pragma once
// What the read-only query runner answers: the values of a statement's rows, the rows themselves, and its own
// refusals beside the database's errors.
#include "Catalog/Database/DatabaseError.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace tomery::catalog {

// A BLOB carried by its length alone; its bytes are never copied.
struct QueryBlob {
    std::int64_t bytes = 0;
    bool operator==(const QueryBlob&) const = default;
};

// One value of a result row or of a statement parameter: INTEGER, REAL, TEXT, BLOB (its length) or NULL. A BLOB
// parameter binds NULL.
using QueryValue = std::variant<std::int64_t, double, std::string, QueryBlob, std::nullptr_t>;

// How much of a result the runner keeps. A text is kept to its first `textBytes` bytes (so a caller that cuts
// texts shorter than that sees that it must cut); rows stop being kept once they weigh more than `rowBytes`
// (integers 12, reals, blobs and nulls 16, texts as kept + 3), the first row always kept.
struct QueryBounds {
    std::size_t textBytes = SIZE_MAX;
    std::size_t rowBytes = SIZE_MAX;
};

struct QueryResult {
    std::vector<std::string> columns;  // as SQLite names them: the alias, or the expression's text
    std::vector<std::vector<QueryValue>> rows;
    bool hasMore = false;  // the statement had at least one row beyond the limit, or beyond `QueryBounds::rowBytes`
    bool stoppedAtBytes = false;  // rows stopped being kept at `QueryBounds::rowBytes`

    bool operator==(const QueryResult&) const = default;
};

// The runner's own refusals.
struct QueryRefusal {
    enum class Kind {
        timedOut,  // the statement ran past its time limit and was interrupted
        notARead,  // not one statement that leaves the catalog unchanged
        tooLarge,  // the kept rows' texts passed the runner's memory bound
        cancelled, // the caller gave up on the statement (its stop token was stopped)
        busy,      // every runner connection stayed in use until the time limit
        tooMuchTemporary,  // the statement's temporary files passed the runner's bound
    };
    Kind kind = Kind::notARead;
    std::chrono::nanoseconds limit{};  // timedOut: the time limit

    static QueryRefusal timedOut(std::chrono::nanoseconds limit) { return {Kind::timedOut, limit}; }
    static QueryRefusal notARead() { return {Kind::notARead, {}}; }
    static QueryRefusal tooLarge() { return {Kind::tooLarge, {}}; }
    static QueryRefusal cancelled() { return {Kind::cancelled, {}}; }
    static QueryRefusal busy(std::chrono::nanoseconds limit) { return {Kind::busy, limit}; }
    static QueryRefusal tooMuchTemporary() { return {Kind::tooMuchTemporary, {}}; }

    // timedOut: "The query took longer than <whole seconds> s and was stopped. Narrow it, or use an index (see
    // schema)."; notARead: "Only one SELECT (or WITH, VALUES, EXPLAIN) statement can run here, and it must not
    // change anything."; tooLarge: "The answer holds more than 64 MB of text. Select fewer or shorter columns, or
    // fewer rows."; cancelled: "The query was cancelled."; busy: "Tomery was busy with other queries for <whole
    // seconds> s, so this one didn't run. Try again in a moment."; tooMuchTemporary: "The query needed more than
    // 64 MB of temporary space (for sorting, DISTINCT, UNION or GROUP BY) and was stopped. Narrow it, or page with
    // LIMIT and OFFSET."
    std::string description() const;
    bool operator==(const QueryRefusal&) const = default;
};

// A refusal of the runner, or the database's error as SQLite gave it.
struct QueryError {
    std::variant<QueryRefusal, DatabaseError> reason;

    QueryError(QueryRefusal refusal) : reason(refusal) {}
    QueryError(DatabaseError error) : reason(std::move(error)) {}

    const QueryRefusal* refusal() const { return std::get_if<QueryRefusal>(&reason); }
    const DatabaseError* databaseError() const { return std::get_if<DatabaseError>(&reason); }
    std::string description() const;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::QueryBlob> {
    std::size_t operator()(const tomery::catalog::QueryBlob& blob) const noexcept {
        return std::hash<std::int64_t>{}(blob.bytes);
    }
};
