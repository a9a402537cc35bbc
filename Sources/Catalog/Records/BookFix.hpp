#pragma once
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/FixState.hpp"
#include "Catalog/Records/HashCombine.hpp"
#include "Metadata/BookMetadata.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

// A row of "bookFixes": one look of the AI fixer at a book.
struct BookFix {
    std::int64_t id = 0;
    std::int64_t bookID = 0;
    std::string bookTitle;  // the title when the fix was made
    FixState state = FixState::proposed;
    std::int64_t confidence = 0;  // percent
    std::int64_t threshold = 0;   // percent needed to apply by itself
    std::string reasoning;
    std::optional<std::string> note;
    std::optional<std::string> proposedJSON;  // BookMetadata JSON
    std::optional<std::string> previousJSON;  // BookMetadata JSON
    double createdAt = 0;

    static constexpr std::string_view tableName = "bookFixes";
    static constexpr std::string_view primaryKey = "id";
    static constexpr std::array<std::string_view, 11> columns = {
        "id",        "bookID", "bookTitle",    "state",        "confidence", "threshold",
        "reasoning", "note",   "proposedJSON", "previousJSON", "createdAt"};

    static const std::string& selection();
    // A NULL in a required column or a state outside 0 to 6 fails the decode.
    static DbResult<BookFix> decode(const Row& row);
    static DbResult<std::vector<BookFix>> fetchAll(Connection& db, std::string_view clauses = {},
                                                   const Arguments& arguments = {});
    static DbResult<std::optional<BookFix>> fetchOne(Connection& db, std::int64_t id);

    // The proposed and previous details; none when the column is NULL or isn't details JSON.
    std::optional<metadata::BookMetadata> proposed() const;
    std::optional<metadata::BookMetadata> previous() const;

    bool operator==(const BookFix&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::BookFix> {
    std::size_t operator()(const tomery::catalog::BookFix& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.bookID)
            .add(v.bookTitle)
            .add(v.state)
            .add(v.confidence)
            .add(v.threshold)
            .add(v.reasoning)
            .add(v.note)
            .add(v.proposedJSON)
            .add(v.previousJSON)
            .add(v.createdAt)
            .value();
    }
};
