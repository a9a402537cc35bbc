#pragma once
// Every catalog row of one book, kept so that a book deleted to the Trash can be inserted again under its id.
#include "Catalog/Database/DatabaseValue.hpp"
#include "Catalog/Database/Row.hpp"
#include "Catalog/Records/BookFileInfo.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {

struct BookSnapshot {
    // Column name to value, each with its own storage class.
    using Columns = std::map<std::string, DatabaseValue>;

    std::int64_t id = 0;
    Columns book;                     // the "books" row, every column
    std::vector<BookFileInfo> files;  // the "bookFiles" rows, without their row ids
    std::vector<std::string> tags;    // tag names, ordered by the tags' ids
    std::optional<Columns> position;  // the "readingPositions" row, when the book has one

    // True when "isManaged" holds a non-zero integer or real.
    bool isManaged() const;
    // "deletedAt" as a real; absent when the column is missing, NULL, text or blob.
    std::optional<double> deletedAt() const;

    // Every column of a row by name; a repeated name keeps its first value.
    static Columns columnsOf(const Row& row);

    bool operator==(const BookSnapshot&) const = default;
};

}  // namespace tomery::catalog
