#pragma once
// The statements the app's windows follow through their observations: the rows and counts each one shows, kept
// here so that a window names what it reads and holds no SQL. Ids are numbers of ours, written into the text so
// that equal windows share one observation; titles handed in enter only as bound values.
#include "Catalog/Queries/SQLFragment.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct WindowQueries {
    // Rows, each of the record named.

    // Person: everyone, the user first, then by name.
    static const std::string& people();
    // Person: the one of `id`.
    static std::string person(std::int64_t id);
    // Book: the one of `id`.
    static std::string book(std::int64_t id);
    // ReadingPosition: the book's own.
    static std::string readingPosition(std::int64_t bookID);
    // SmartCollection: the one of `id`.
    static std::string collection(std::int64_t id);
    // Device: the one of `id`.
    static SQLFragment device(std::int64_t id);
    // BookRow: the books of `ids`, by sort title.
    static std::string bookRows(const std::vector<std::int64_t>& ids);
    // Job: the running jobs and the last eight ended ones.
    static const std::string& activityJobs();
    // Job: the newest `limit` jobs titled one of `titles`, newest first.
    static SQLFragment jobsTitled(std::span<const std::string_view> titles, std::int64_t limit);
    // ImportEvent: what the job of `jobID` recorded, in order.
    static std::string importEvents(std::int64_t jobID);
    // OwnerBatch: the newest one not made by the user and not undone.
    static const std::string& latestAutomaticOwnerBatch();
    // BookFix: the newest thousand whose book is not in Recently Deleted, newest first.
    static const std::string& fixes();

    // Counts.

    // The books present, less those of them in Recently Deleted.
    static const std::string& presentBooksCount();
    // The books in Recently Deleted.
    static const std::string& deletedBooksCount();
    // The books being read (present, not deleted).
    static const std::string& nowReadingCount();
    static const std::string& followedSeriesCount();
    static const std::string& devicesCount();
    // 1 once the "hasLibrary" setting is stored, else 0.
    static const std::string& hasLibraryCount();
    // The running jobs titled one of `titles`.
    static SQLFragment runningJobsCount(std::span<const std::string_view> titles);
};

}  // namespace tomery::catalog
