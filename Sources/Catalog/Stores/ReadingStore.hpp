#pragma once
// The built-in reader's saved places: one row of "readingPositions" per book.
#include "Catalog/Database/DatabaseWriter.hpp"
#include "Catalog/Records/ReadingPosition.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace tomery::catalog {

// Reads and saves reading positions. Holds nothing but the shared writer, so it may be shared between threads;
// calls are synchronous database steps meant to run off the GUI thread, and database errors come back unchanged.
class ReadingStore final {
public:
    explicit ReadingStore(std::shared_ptr<DatabaseWriter> database) : database(std::move(database)) {}

    // The book's position, or none when it has none.
    DbResult<std::optional<ReadingPosition>> position(std::int64_t bookID) const;
    // Stores the position as the book's only one, replacing every column of an earlier one. The fraction is kept
    // within 0...1 (a value that is not finite becomes 0). A book id without a "books" row writes nothing.
    DbResult<void> save(const ReadingPosition& position) const;

    const std::shared_ptr<DatabaseWriter> database;
};

}  // namespace tomery::catalog
