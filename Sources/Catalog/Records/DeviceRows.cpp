/*
 * Pairs joined queries with the row types they fill, for a device's queue and for a book's owners,
 * readers and devices. Each builder returns SQL with its ids as arguments, and the decode of the
 * same type reads the result by the names the query sets with AS. Those aliases and the names in
 * decode must therefore change together. A decode returns its record only once finish has reported
 * no error.
 */
#include "Catalog/Records/DeviceRows.hpp"

namespace tomery::catalog {

// The "id" given here is the book's. The inner join leaves out entries whose book row is gone, and
// the "deletedAt" test hides deleted books without touching their place in the queue. Oldest
// entries come first, and the book id settles equal times so that the order stays stable.
SQLFragment QueuedBook::forDevice(std::int64_t deviceID) {
    return SQLFragment(
        "SELECT \"deviceQueue\".\"bookID\" AS \"id\", \"books\".\"title\" AS \"title\", \"books\".\"author\" AS "
        "\"author\",\n"
        "  \"deviceQueue\".\"queuedAt\" AS \"queuedAt\"\n"
        "FROM \"deviceQueue\" JOIN \"books\" ON \"books\".\"id\" = \"deviceQueue\".\"bookID\"\n"
        "WHERE \"deviceQueue\".\"deviceID\" = ? AND \"books\".\"deletedAt\" IS NULL\n"
        "ORDER BY \"deviceQueue\".\"queuedAt\", \"deviceQueue\".\"bookID\"",
        {deviceID});
}

DbResult<QueuedBook> QueuedBook::decode(const Row& row) {
    RowDecoder d(row);
    QueuedBook r;
    r.id = d.required<std::int64_t>("id");
    r.title = d.required<std::string>("title");
    r.author = d.required<std::string>("author");
    r.queuedAt = d.required<double>("queuedAt");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

// Gives one row for each owner of the book whose person exists. "isSelf" sorts descending to put 1
// before 0, then names follow without regard to ASCII case: bob (0), Ann (0) and Zoe (1) come out
// as Zoe, Ann, bob.
SQLFragment BookOwnerChip::forBook(std::int64_t bookID) {
    return SQLFragment(
        "SELECT \"people\".\"id\" AS \"id\", \"people\".\"name\" AS \"name\", \"people\".\"isSelf\" AS \"isSelf\",\n"
        "  \"bookOwners\".\"assignedBy\" AS \"assignedBy\", \"bookOwners\".\"assignedAt\" AS \"assignedAt\", "
        "\"bookOwners\".\"batchID\" AS \"batchID\"\n"
        "FROM \"bookOwners\" JOIN \"people\" ON \"people\".\"id\" = \"bookOwners\".\"personID\"\n"
        "WHERE \"bookOwners\".\"bookID\" = ?\n"
        "ORDER BY \"people\".\"isSelf\" DESC, \"people\".\"name\" COLLATE NOCASE",
        {bookID});
}

DbResult<BookOwnerChip> BookOwnerChip::decode(const Row& row) {
    RowDecoder d(row);
    BookOwnerChip r;
    r.id = d.required<std::int64_t>("id");
    r.name = d.required<std::string>("name");
    r.isSelf = d.required<bool>("isSelf");
    r.assignedBy = d.required<std::string>("assignedBy");
    r.assignedAt = d.required<double>("assignedAt");
    // An ownership may carry no batch, so NULL is accepted here; in the other columns it fails the
    // decoding.
    r.batchID = d.optional<std::int64_t>("batchID");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

// The person marked "isSelf" leads whatever their progress, and the others follow from the
// furthest read down: 0.2 for self with 0.5 and 0.9 for others gives 0.2, 0.9, 0.5.
SQLFragment PersonProgress::forBook(std::int64_t bookID) {
    return SQLFragment(
        "SELECT \"people\".\"id\" AS \"id\", \"people\".\"name\" AS \"name\", \"people\".\"isSelf\" AS \"isSelf\",\n"
        "  \"readingProgress\".\"fraction\" AS \"fraction\", \"readingProgress\".\"readAt\" AS \"readAt\",\n"
        "  \"readingProgress\".\"deviceName\" AS \"deviceName\"\n"
        "FROM \"readingProgress\" JOIN \"people\" ON \"people\".\"id\" = \"readingProgress\".\"personID\"\n"
        "WHERE \"readingProgress\".\"bookID\" = ?\n"
        "ORDER BY \"people\".\"isSelf\" DESC, \"readingProgress\".\"fraction\" DESC",
        {bookID});
}

DbResult<PersonProgress> PersonProgress::decode(const Row& row) {
    RowDecoder d(row);
    PersonProgress r;
    r.id = d.required<std::int64_t>("id");
    r.name = d.required<std::string>("name");
    r.isSelf = d.required<bool>("isSelf");
    r.fraction = d.required<double>("fraction");
    // Progress can be stored without a time of reading, which leaves this absent.
    r.readAt = d.optional<double>("readAt");
    r.deviceName = d.required<std::string>("deviceName");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

// Lists devices that hold the book or have it queued. EXISTS is used instead of joins, so a device
// with several files of the book still gives one row. WHERE repeats the two tests of the select
// list, so "onIt" or "waiting" is true in every row, and both can be. The four placeholders all
// take the same id; another one in the SQL needs another argument.
SQLFragment BookDevice::forBook(std::int64_t bookID) {
    return SQLFragment(
        "SELECT \"devices\".\"id\" AS \"id\", \"devices\".\"name\" AS \"name\", \"people\".\"name\" AS "
        "\"personName\",\n"
        "  coalesce(\"people\".\"isSelf\", 0) AS \"personIsSelf\",\n"
        "  EXISTS (SELECT 1 FROM \"deviceBooks\" WHERE \"deviceBooks\".\"deviceID\" = \"devices\".\"id\" AND "
        "\"deviceBooks\".\"bookID\" = ?) AS \"onIt\",\n"
        "  EXISTS (SELECT 1 FROM \"deviceQueue\" WHERE \"deviceQueue\".\"deviceID\" = \"devices\".\"id\" AND "
        "\"deviceQueue\".\"bookID\" = ?) AS \"waiting\",\n"
        "  \"devices\".\"lastSeenAt\" AS \"lastSeenAt\"\n"
        "FROM \"devices\" LEFT JOIN \"people\" ON \"people\".\"id\" = \"devices\".\"personID\"\n"
        "WHERE EXISTS (SELECT 1 FROM \"deviceBooks\" WHERE \"deviceBooks\".\"deviceID\" = \"devices\".\"id\" AND "
        "\"deviceBooks\".\"bookID\" = ?)\n"
        "  OR EXISTS (SELECT 1 FROM \"deviceQueue\" WHERE \"deviceQueue\".\"deviceID\" = \"devices\".\"id\" AND "
        "\"deviceQueue\".\"bookID\" = ?)\n"
        "ORDER BY \"devices\".\"lastSeenAt\" DESC",
        {bookID, bookID, bookID, bookID});
}

DbResult<BookDevice> BookDevice::decode(const Row& row) {
    RowDecoder d(row);
    BookDevice r;
    r.id = d.required<std::int64_t>("id");
    r.name = d.required<std::string>("name");
    // Absent for a device without a person, which the LEFT JOIN keeps in the list.
    r.personName = d.optional<std::string>("personName");
    // Can be required because the query's coalesce turns the missing person's NULL into 0.
    r.personIsSelf = d.required<bool>("personIsSelf");
    r.onIt = d.required<bool>("onIt");
    r.waiting = d.required<bool>("waiting");
    r.lastSeenAt = d.required<double>("lastSeenAt");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

}  // namespace tomery::catalog
