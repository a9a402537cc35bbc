#pragma once
// A query of the "books" table: a condition, ordering terms, an optional row limit and rows skipped first. The
// caller picks the columns; building it touches no database.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Queries/SQLFragment.hpp"
#include "Catalog/Records/BookRow.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct BookQuery {
    SQLFragment predicate;
    std::vector<std::string> ordering;  // terms in priority order, e.g. "books"."sortTitle" or ... DESC
    std::optional<std::int64_t> limit;
    std::int64_t offset = 0;
    // The statement of the ids a search matches, when the condition holds one (`"id" IN (` it `)`); empty otherwise.
    SQLFragment matches;
    // How the books of a search are read: by the ids of `matches`, sorted afterwards (FROM "books" NOT INDEXED, so
    // that no index of the ordering walks every book), or along the ordering's index, each book tested against the
    // matches, which finds a first screen of a search most books match early. `planned` is read by the matches
    // until planned() chooses. The rows are the same either way.
    enum class Reading { planned, byMatches, alongIndex };
    Reading reading = Reading::planned;

    // SELECT <columns> FROM "books" WHERE <predicate> ORDER BY <terms> LIMIT ? OFFSET ?; `columns` is a list of
    // quoted names ("id", "title"), or the BookRow columns when empty.
    SQLFragment sql(std::string_view columns = {}) const;
    // The same rows in the opposite order: each term's direction turned (SQLite's DESC is ASC backwards, NULLs
    // included), limit and offset kept.
    BookQuery reversed() const;
    // This query read the cheaper way: a whole list by its matches; a part of one by its matches when they are few
    // against the books and the rows wanted (walking the ordering's index visits about books × wanted / matches
    // books, every book when fewer match than are wanted; reading by the matches costs about two steps a match),
    // which it finds counting at most a bound of the matches. A reading chosen already is kept.
    DbResult<BookQuery> planned(Connection& db) const;
    // The rows, read the cheaper way into room for `room` of them when given (else for the limit, or for a whole
    // list the highest book id).
    DbResult<std::vector<BookRow>> fetchRows(Connection& db, std::optional<std::size_t> room = std::nullopt) const;
    // The ids of the rows, in order.
    DbResult<std::vector<std::int64_t>> fetchIDs(Connection& db) const;

    bool operator==(const BookQuery&) const = default;
};

// The rows of a statement that selects the BookRow columns, read from it in place into room made for `room` rows
// at once.
DbResult<std::vector<BookRow>> fetchBookRows(Connection& db, const SQLFragment& statement, std::size_t room);

// The highest book id, which bounds the number of books; read from the end of the table without counting.
DbResult<std::int64_t> highestBookID(Connection& db);

}  // namespace tomery::catalog
