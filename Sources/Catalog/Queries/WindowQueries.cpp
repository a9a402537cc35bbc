/*
 * Composes the SELECT statements the windows observe. Row queries start from the record's own
 * selection() and add a condition or an order, while the counts are written out in full.
 * Statements without parameters are built once in a function-local static and returned by
 * reference; the others are built anew on each call. Numeric ids go into the text, except in
 * device(), and titles are bound through titleList().
 */
#include "Catalog/Queries/WindowQueries.hpp"

#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Records/Book.hpp"
#include "Catalog/Records/BookFix.hpp"
#include "Catalog/Records/BookRow.hpp"
#include "Catalog/Records/Device.hpp"
#include "Catalog/Records/ImportEvent.hpp"
#include "Catalog/Records/Job.hpp"
#include "Catalog/Records/OwnerBatch.hpp"
#include "Catalog/Records/Person.hpp"
#include "Catalog/Records/ReadingPosition.hpp"
#include "Catalog/Records/SmartCollection.hpp"

namespace tomery::catalog {

namespace {

// "?, ?, ?" with one bound title each.
SQLFragment titleList(std::span<const std::string_view> titles) {
    // No titles give an empty list, and SQLite accepts the resulting IN () as matching nothing.
    SQLFragment list;
    for (const auto title : titles) {
        if (!list.empty()) list.append(", ");
        list.appendValue(title);
    }
    return list;
}

}  // namespace

const std::string& WindowQueries::people() {
    static const std::string sql = Person::selection() + " ORDER BY \"isSelf\" DESC, \"name\" COLLATE NOCASE";
    return sql;
}

std::string WindowQueries::person(std::int64_t id) {
    return Person::selection() + " WHERE \"id\" = " + std::to_string(id);
}

std::string WindowQueries::book(std::int64_t id) { return Book::selection() + " WHERE \"id\" = " + std::to_string(id); }

std::string WindowQueries::readingPosition(std::int64_t bookID) {
    return ReadingPosition::selection() + " WHERE \"bookID\" = " + std::to_string(bookID);
}

std::string WindowQueries::collection(std::int64_t id) {
    return SmartCollection::selection() + " WHERE \"id\" = " + std::to_string(id);
}

// The id is bound here, so the text is the same for every device.
SQLFragment WindowQueries::device(std::int64_t id) { return SQLFragment(Device::selection() + " WHERE \"id\" = ?", {id}); }

std::string WindowQueries::bookRows(const std::vector<std::int64_t>& ids) {
    std::string list;
    // The order of the ids shows in the text, {3, 7} giving IN (3,7) and {7, 3} giving IN (7,3),
    // though the rows found are the same.
    for (const auto id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return BookRow::selection() + " WHERE \"id\" IN (" + list + ") ORDER BY \"sortTitle\"";
}

const std::string& WindowQueries::activityJobs() {
    // The LIMIT sits in the subquery so that it caps the ended jobs alone and never the running
    // ones, state 0. Equal finish times are settled by the higher id. The outer SELECT has no
    // ORDER BY, so the order of the rows is not fixed.
    static const std::string sql =
        Job::selection() +
        " WHERE \"state\" = 0 OR \"id\" IN (SELECT \"id\" FROM \"jobs\" WHERE NOT (\"state\" = 0) AND \"finishedAt\" IS "
        "NOT NULL ORDER BY \"finishedAt\" DESC, \"id\" DESC LIMIT 8)";
    return sql;
}

SQLFragment WindowQueries::jobsTitled(std::span<const std::string_view> titles, std::int64_t limit) {
    // The limit goes into the text; SQLite reads a negative one as no limit.
    SQLFragment sql(Job::selection() + " WHERE \"title\" IN (");
    sql.append(titleList(titles)).append(") ORDER BY \"id\" DESC LIMIT " + std::to_string(limit));
    return sql;
}

std::string WindowQueries::importEvents(std::int64_t jobID) {
    return ImportEvent::selection() + " WHERE \"jobID\" = " + std::to_string(jobID) + " ORDER BY \"id\" ASC";
}

const std::string& WindowQueries::latestAutomaticOwnerBatch() {
    // A row whose source is NULL is left out too, since NOT applied to NULL is not true.
    static const std::string sql = OwnerBatch::selection() +
                                   " WHERE NOT (\"source\" = 'user') AND \"undoneAt\" IS NULL ORDER BY \"createdAt\" "
                                   "DESC LIMIT 1";
    return sql;
}

const std::string& WindowQueries::fixes() {
    // The test is for deleted books and not for existing ones, so a fix whose book has no row in
    // "books" is kept.
    static const std::string sql = BookFix::selection() +
                                   " WHERE \"bookID\" NOT IN (SELECT \"id\" FROM \"books\" WHERE \"deletedAt\" IS "
                                   "NOT NULL) ORDER BY \"id\" DESC LIMIT 1000";
    return sql;
}

// With 100 books not missing, 4 of them deleted, the result is 96; a deleted book that is also
// missing is in neither count.
const std::string& WindowQueries::presentBooksCount() {
    // The books present, counted on an index that leads with "isMissing", less those of them deleted, found through
    // the index of the deleted books ("+" keeps the planner off the "isMissing" indexes): of the table's rows only
    // the deleted ones are read.
    static const std::string sql =
        "SELECT (SELECT count(*) FROM \"books\" WHERE \"isMissing\" = 0) - (SELECT count(*) FROM \"books\" WHERE "
        "\"deletedAt\" IS NOT NULL AND +\"isMissing\" = 0)";
    return sql;
}

// Missing books count here as well, so this can exceed what presentBooksCount() subtracts.
const std::string& WindowQueries::deletedBooksCount() {
    static const std::string sql = "SELECT count(*) FROM \"books\" WHERE \"deletedAt\" IS NOT NULL";
    return sql;
}

const std::string& WindowQueries::nowReadingCount() {
    // The text of nowReadingSQL() lands inside IN (), so it must select a single column.
    static const std::string sql = "SELECT count(*) FROM \"books\" WHERE NOT \"isMissing\" AND \"deletedAt\" IS NULL "
                                   "AND \"books\".\"id\" IN (" +
                                   BookFilter::nowReadingSQL() + ")";
    return sql;
}

const std::string& WindowQueries::followedSeriesCount() {
    static const std::string sql = "SELECT count(*) FROM \"followedSeries\"";
    return sql;
}

const std::string& WindowQueries::devicesCount() {
    static const std::string sql = "SELECT count(*) FROM \"devices\"";
    return sql;
}

const std::string& WindowQueries::hasLibraryCount() {
    static const std::string sql = "SELECT COUNT(*) FROM \"settings\" WHERE \"key\" = 'hasLibrary'";
    return sql;
}

SQLFragment WindowQueries::runningJobsCount(std::span<const std::string_view> titles) {
    SQLFragment sql("SELECT count(*) FROM \"jobs\" WHERE \"title\" IN (");
    sql.append(titleList(titles)).append(") AND \"state\" = 0");
    return sql;
}

}  // namespace tomery::catalog
