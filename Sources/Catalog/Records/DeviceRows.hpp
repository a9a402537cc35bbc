#pragma once
// The read-only rows that join devices, owners and progress for the screens: a device's waiting books, a book's
// owners, its readers' progress and the devices that hold it or wait for it. Each `for…` builds a statement (SQL
// text and bound values) that plain reads and observed queries both run; nothing here writes.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Queries/SQLFragment.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {

// One book waiting in a device's copy queue, oldest first (books in Recently Deleted left out).
struct QueuedBook {
    std::int64_t id = 0;
    std::string title;
    std::string author;
    double queuedAt = 0;

    static SQLFragment forDevice(std::int64_t deviceID);
    static DbResult<QueuedBook> decode(const Row& row);
    bool operator==(const QueuedBook&) const = default;
};

// One owner of a book: the user first, then by name without regard to ASCII case.
struct BookOwnerChip {
    std::int64_t id = 0;
    std::string name;
    bool isSelf = false;
    std::string assignedBy;
    double assignedAt = 0;
    std::optional<std::int64_t> batchID;

    static SQLFragment forBook(std::int64_t bookID);
    static DbResult<BookOwnerChip> decode(const Row& row);
    bool operator==(const BookOwnerChip&) const = default;
};

// One person's progress on a book: the user first, then the furthest read.
struct PersonProgress {
    std::int64_t id = 0;
    std::string name;
    bool isSelf = false;
    double fraction = 0;
    std::optional<double> readAt;
    std::string deviceName;

    static SQLFragment forBook(std::int64_t bookID);
    static DbResult<PersonProgress> decode(const Row& row);
    bool operator==(const PersonProgress&) const = default;
};

// A device seen from a book: whether it held the book at its last connection, whether the book waits for it.
// Only devices that do either are listed, the most recently seen first.
struct BookDevice {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> personName;
    bool personIsSelf = false;
    bool onIt = false;
    bool waiting = false;
    double lastSeenAt = 0;

    static SQLFragment forBook(std::int64_t bookID);
    static DbResult<BookDevice> decode(const Row& row);
    bool operator==(const BookDevice&) const = default;
};

// Runs a row statement and decodes its rows.
template <class RowType>
DbResult<std::vector<RowType>> fetchRows(Connection& db, const SQLFragment& statement) {
    return db.fetchRecords<RowType>(statement.text, statement.arguments);
}

}  // namespace tomery::catalog
