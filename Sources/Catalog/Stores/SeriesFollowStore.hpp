#pragma once
// The series the person follows and the volumes release checks found for them ("followedSeries" and
// "seriesReleases"): following, unfollowing and putting back, the series a check should ask about, and recording a
// source's answer or failure with the baseline and back-off that decide what is announced and when to ask again.
//
// Holds nothing but the shared writer: callable from any thread, never the GUI thread. Each operation is one read
// or one write transaction, so an unfollow and a recorded answer resolve by commit order (an answer for a series
// unfollowed meanwhile is dropped). Times are seconds since 1970, passed in by the caller.
//
// Baseline: the first complete answer after following, or after a partial answer, records its finds quietly and
// sets "baselineAt"; later complete answers announce their new numbered finds. Partial answers announce nothing and
// clear the baseline. Unnumbered finds are never announced, also not when a later answer numbers them.
#include "Catalog/Database/DatabaseWriter.hpp"
#include "Catalog/Observation/FixedCountRequest.hpp"
#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Records/FollowedSeries.hpp"
#include "Catalog/Records/SeriesLookup.hpp"
#include "Catalog/Records/SeriesRelease.hpp"
#include "Catalog/Records/SourceAnswer.hpp"
#include "Catalog/Records/UnfollowedSeries.hpp"
#include "Catalog/Stores/CatalogStore.hpp"
#include "Catalog/Stores/SeriesFollowError.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tomery::catalog {

class SeriesFollowStore : public CatalogStore {
public:
    // A refusal of the store, or the database's own error unchanged.
    struct Error {
        std::variant<SeriesFollowError, DatabaseError> value;

        Error(SeriesFollowError failure) : value(std::move(failure)) {}  // NOLINT: either kind converts
        Error(DatabaseError error) : value(std::move(error)) {}          // NOLINT
        const SeriesFollowError* failure() const { return std::get_if<SeriesFollowError>(&value); }
        const DatabaseError* databaseError() const { return std::get_if<DatabaseError>(&value); }
        std::string description() const;
    };
    template <class T>
    using Result = std::expected<T, Error>;

    // A series is due for a scheduled check this long after its last one.
    static constexpr double checkInterval = 21600;
    // Back-off after failed checks in a row: 1, 2, 4, 8, 16 hours, then one day.
    static constexpr double firstRetryDelay = 3600;
    static constexpr double longestRetryDelay = 86400;

    using CatalogStore::CatalogStore;

    // What the windows observe: every followed series by name without regard to ASCII case; every find by series,
    // position (unnumbered first) and title; the number of unseen numbered finds.
    static FixedSQLRequest<FollowedSeries> followedSeriesQuery();
    static FixedSQLRequest<SeriesRelease> releasesQuery();
    static FixedCountRequest unseenReleasesQuery();

    // The followed series whose name equals `name` without regard to ASCII case.
    DbResult<std::optional<FollowedSeries>> followedSeries(const std::string& name) const;

    // Follows the series that present books outside Recently Deleted carry exactly as `name`, with the first author
    // of its lowest-numbered such book. A name already followed in any ASCII case returns that row unchanged.
    Result<FollowedSeries> follow(const std::string& name, double followedAt) const;
    // Removes the followed series with its finds and returns them for `putBack`.
    Result<UnfollowedSeries> unfollow(const std::string& name) const;
    // Restores an unfollowed series and its finds with their ids and times, all or nothing. Does nothing when a
    // series of that name is followed again meanwhile.
    DbResult<void> putBack(const UnfollowedSeries& unfollowed) const;

    // The series to ask release sources about, by name without regard to ASCII case: those named `name` in any
    // letter case (when given), and unless `force`, only those due (checked at least `checkInterval` ago, or never,
    // and past "nextCheckAt").
    DbResult<std::vector<SeriesLookup>> lookups(bool force, const std::optional<std::string>& name, double now) const;
    // Records the volumes of `answer` that `ReleaseFilter::candidates` keeps and resets the series' back-off; the
    // notice holds the new numbered finds when the answer announces. None when the series is gone.
    DbResult<std::optional<ReleaseNotice>> recordAnswer(const SourceAnswer& answer, std::int64_t seriesID,
                                                        double now) const;
    // Records a failed check: the message and the next try after the back-off wait. A missing series is fine.
    DbResult<void> recordFailure(std::int64_t seriesID, const std::string& message, double now) const;
    // Every unseen find, in every series, counts as seen from `now`.
    DbResult<void> markAllSeen(double now) const;

    // Row steps inside the caller's access.
    // The followed series named `name` without regard to ASCII case.
    static DbResult<std::optional<FollowedSeries>> fetchSeries(Connection& db, std::string_view name);
    static DbResult<bool> releaseExists(Connection& db, std::int64_t seriesID, std::string_view key);
    // Inserts the find with all its columns (a missing or 0 id lets the database assign one); answers the row id.
    static DbResult<std::int64_t> insertRelease(Connection& db, const SeriesRelease& release);

    // The language code release sources are asked with: lower case, cut before the first "-", and the common
    // two-letter codes as the book catalogue's three-letter ones ("en-US" gives "eng"); others stay ("sv").
    static std::string lookupLanguage(std::string_view language);
    // The back-off wait after `failures` earlier failures in a row.
    static double retryDelay(std::int64_t failures);
};

}  // namespace tomery::catalog
