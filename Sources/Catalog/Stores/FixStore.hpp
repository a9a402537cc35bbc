#pragma once
// Writes and reads the AI fixer's rows of "bookFixes". Decides nothing about states: callers check a row's state
// before they act. Thread-safe; every call is one read or one write of the shared writer.
#include "Catalog/Database/DatabaseWriter.hpp"
#include "Catalog/Records/BookFix.hpp"
#include "Catalog/Records/FixState.hpp"
#include "Metadata/BookMetadata.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tomery::catalog {

class FixStore {
public:
    // What the fixer records for one book.
    struct Draft {
        std::int64_t bookID = 0;
        std::string bookTitle;
        FixState state = FixState::proposed;
        std::int64_t confidence = 0;
        std::int64_t threshold = 0;
        std::string reasoning;
        std::optional<std::string> note;
        std::optional<metadata::BookMetadata> proposed;
        std::optional<metadata::BookMetadata> previous;

        bool operator==(const Draft&) const = default;
    };

    // Seconds since 1970.
    using Clock = std::function<double()>;
    static double systemNow();

    explicit FixStore(std::shared_ptr<DatabaseWriter> database, Clock now = systemNow)
        : database_(std::move(database)), now_(std::move(now)) {}

    const std::shared_ptr<DatabaseWriter>& database() const { return database_; }

    // Inserts one row stamped with the current time. Details that can't be encoded are stored as NULL.
    DbResult<void> record(const Draft& draft) const;
    // The row with that id, or none.
    DbResult<std::optional<BookFix>> fix(std::int64_t id) const;
    // Sets one row's state; an id without a row changes nothing.
    DbResult<void> setState(std::int64_t id, FixState state) const;

    // The details as stored JSON: compact, keys in field order, forward slashes escaped; none when they can't be
    // encoded.
    static std::optional<std::string> encode(const metadata::BookMetadata& details);

private:
    std::shared_ptr<DatabaseWriter> database_;
    Clock now_;
};

}  // namespace tomery::catalog
