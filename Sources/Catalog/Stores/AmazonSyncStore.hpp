#pragma once
// The catalog side of the Amazon reading sync: the only writer of the status row ("amazonSync") and of the
// account's titles ("amazonTitles"), and where the sync reads the library's books for matching.
//
// Holds nothing but the shared writer: callable from any thread, never the GUI thread. Each operation is one read
// or one write transaction; a failing statement rolls its whole transaction back and the database's error comes
// back unchanged. The lookups that decide which books got new progress run inside the same write, so they always
// compare with the row as it was just before. Times are seconds since 1970, passed in by the caller.
//
// Every statement on "amazonSync" ends in "id" = 1: with the row gone, `status` answers the default status and the
// updates change nothing.
#include "Catalog/Records/AmazonSession.hpp"
#include "Catalog/Records/AmazonSyncStatus.hpp"
#include "Catalog/Records/AmazonSyncValues.hpp"
#include "Catalog/Records/AmazonTitle.hpp"
#include "Catalog/Stores/CatalogStore.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {

class AmazonSyncStore final : public CatalogStore {
public:
    using CatalogStore::CatalogStore;

    // The status row, or the default status (signed out, nothing counted) when the row is missing.
    DbResult<AmazonSyncStatus> status() const;
    // Every title by "rank".
    DbResult<std::vector<AmazonTitle>> allTitles() const;
    // The titles matched to no book or to more than one (`AmazonTitle::unmatched`).
    DbResult<std::vector<AmazonTitle>> titles() const;
    // Sets the session and its change time. Signing in clears the failures and the next try; signing in or out
    // clears the last error; `expired` keeps it.
    DbResult<void> setSession(AmazonSession session, double time) const;
    // One candidate per book outside Recently Deleted.
    DbResult<std::vector<AmazonCandidate>> candidates() const;

    // Stores one listing in one transaction and answers, in list order and not de-duplicated, the books whose
    // progress is new: a matched title with a positive fraction that was stored without fraction, with another
    // fraction, without a book or with another book. A list fraction is limited to 0...1, a non-finite one counts
    // as 0. A title's fraction follows a positive list fraction, else keeps what the reading positions gave it.
    // An empty list touches nothing.
    DbResult<std::vector<std::int64_t>> recordListed(const std::vector<AmazonListed>& listed, double seenAt) const;
    // Stores one reading position on its title; a missing value never erases a stored one, and a positive list
    // fraction wins over the position's fraction. Answers the title's book when its progress is new (a changed
    // fraction or a new read time); none for an unknown ASIN, which writes nothing.
    DbResult<std::optional<std::int64_t>> recordReading(const AmazonReading& reading, double time) const;
    // Deletes the titles last seen before `before` (the start of the run that listed the others).
    DbResult<void> prune(double before) const;

    DbResult<void> recordSuccess(std::int64_t titles, std::int64_t matched, std::int64_t updated, double time) const;
    DbResult<void> recordFailure(const std::string& message, double nextTry, double time) const;
    DbResult<void> markExpired(const std::string& message, double time) const;

    // Limits a reported fraction to 0...1; a non-finite value gives 0.
    static double normalizedFraction(double fraction);
};

}  // namespace tomery::catalog
