/*
 * Decides which followed series are due for a check and turns what a source answers into stored
 * finds and, at times, a notice. The data runs in a circle: `lookups` hands out ids, the outcome
 * comes back by id through `recordAnswer` or `recordFailure`, and the times these write decide
 * what the next `lookups` returns. `follow`, `unfollow` and `putBack` control which rows take
 * part, with the result of `unfollow` being the input of `putBack`. The static row steps take the
 * caller's connection, so a lookup and the write that depends on it share one transaction.
 */
#include "Catalog/Stores/SeriesFollowStore.hpp"

#include "Catalog/Records/NormalizedTitle.hpp"
#include "Catalog/Stores/ReleaseFilter.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tomery::catalog {

namespace {

// A condition to append after WHERE, with one placeholder for the series name. `follow` and
// `lookups` both use it, so they agree on which books count as part of a series.
constexpr const char* liveBooks = "\"isMissing\" = 0 AND \"seriesName\" = ? AND \"deletedAt\" IS NULL";

}  // namespace

// The variant holds one of two types, so when `failure()` is null the `std::get` below finds the
// DatabaseError.
std::string SeriesFollowStore::Error::description() const {
    if (const auto* f = failure()) return f->description();
    return std::get<DatabaseError>(value).description();
}

FixedSQLRequest<FollowedSeries> SeriesFollowStore::followedSeriesQuery() {
    return FixedSQLRequest<FollowedSeries>(FollowedSeries::selection() + " ORDER BY \"name\" COLLATE NOCASE");
}

FixedSQLRequest<SeriesRelease> SeriesFollowStore::releasesQuery() {
    return FixedSQLRequest<SeriesRelease>(SeriesRelease::selection() +
                                          " ORDER BY \"seriesID\", \"seriesIndex\", \"title\"");
}

// Finds without a number are left out because they are never announced; counting them would show
// unseen news that no notice mentioned.
FixedCountRequest SeriesFollowStore::unseenReleasesQuery() {
    return FixedCountRequest(
        "SELECT count(*) FROM \"seriesReleases\" WHERE \"seenAt\" IS NULL AND \"seriesIndex\" IS NOT NULL");
}

// Keeps a database error apart from a missing row: the outer result fails only for the former,
// while a name that isn't followed gives an empty optional. Callers must therefore test both
// levels.
DbResult<std::optional<FollowedSeries>> SeriesFollowStore::fetchSeries(Connection& db, std::string_view name) {
    auto rows = FollowedSeries::fetchAll(db, "WHERE \"name\" = ? LIMIT 1", {name});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<FollowedSeries>{};
    return std::optional<FollowedSeries>{std::move(rows->front())};
}

// EXISTS yields one row holding 0 or 1, so a find that isn't there is a plain false and not an
// error.
DbResult<bool> SeriesFollowStore::releaseExists(Connection& db, std::int64_t seriesID, std::string_view key) {
    auto exists = db.fetchValue<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM \"seriesReleases\" WHERE \"seriesID\" = ? AND \"key\" = ?)", {seriesID, key});
    if (!exists) return std::unexpected(exists.error());
    return exists->value_or(0) != 0;
}

// Serves two callers: `recordAnswer` passes no id and needs the assigned one back, while `putBack`
// passes the old id so that the row returns as it was. A NULL bound to the id column makes the
// database choose.
DbResult<std::int64_t> SeriesFollowStore::insertRelease(Connection& db, const SeriesRelease& r) {
    const DatabaseValue id = r.id && *r.id != 0 ? DatabaseValue(*r.id) : DatabaseValue();
    auto status = db.execute(
        "INSERT INTO \"seriesReleases\"(\"id\", \"seriesID\", \"key\", \"title\", \"seriesIndex\", \"releaseDate\", "
        "\"source\", \"link\", \"foundAt\",\n  \"notifiedAt\", \"seenAt\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, r.seriesID, r.key, r.title, r.seriesIndex, r.releaseDate, r.source, r.link, r.foundAt, r.notifiedAt,
         r.seenAt});
    if (!status) return std::unexpected(status.error());
    return db.lastInsertedRowID();
}

// Lowers the case, takes the first non-empty part between hyphens, then looks it up in the table.
// "pt-BR" becomes "pt" and then "por"; "-en" has an empty first part, so the loop moves on to "en"
// and gives "eng". Without a further hyphen, `find` returns npos and the `min` turns it into the
// end of the text. Empty input, or hyphens alone, comes back as it is.
std::string SeriesFollowStore::lookupLanguage(std::string_view language) {
    std::string code = metadata::text::toLower(language);
    std::size_t start = 0;
    while (start < code.size()) {  // the first non-empty part between hyphens
        const std::size_t end = std::min(code.find('-', start), code.size());
        if (end > start) {
            code = code.substr(start, end - start);
            break;
        }
        start = end + 1;
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> codes = {{
        {"en", "eng"}, {"fr", "fre"}, {"de", "ger"}, {"es", "spa"}, {"it", "ita"},
        {"pt", "por"}, {"nl", "dut"}, {"pl", "pol"}, {"ru", "rus"},
    }};
    for (const auto& [two, three] : codes) {
        if (code == two) return std::string(three);
    }
    return code;
}

// Doubles the first delay once per earlier failure and caps the result: 0 gives 3600, 2 gives
// 14400, 4 gives 57600, and 5 reaches 115200, which is cut to 86400. The loop also stops once the
// cap is reached, so a huge count costs no more steps, and a negative count gives the first delay.
double SeriesFollowStore::retryDelay(std::int64_t failures) {
    double wait = firstRetryDelay;
    for (std::int64_t i = 0; i < failures && wait < longestRetryDelay; ++i) wait *= 2;
    return std::min(wait, longestRetryDelay);
}

DbResult<std::optional<FollowedSeries>> SeriesFollowStore::followedSeries(const std::string& name) const {
    return database_->read([&](Connection& db) { return fetchSeries(db, name); });
}

// Looks for an existing row first, inside the write transaction, so no other write can add the
// same name between the check and the insert. The books are consulted only for a new name, so
// following again succeeds even when no book carries the name any longer.
SeriesFollowStore::Result<FollowedSeries> SeriesFollowStore::follow(const std::string& name, double followedAt) const {
    return database_->write([&](Connection& db) -> Result<FollowedSeries> {
        auto existing = fetchSeries(db, name);
        if (!existing) return std::unexpected(existing.error());
        if (*existing) return std::move(**existing);

        // `"seriesIndex" IS NULL` is 0 for numbered books and 1 for the others, which puts
        // unnumbered books last; SQLite would otherwise sort NULL before every number. No row
        // means no live book has this exact series name.
        auto author = db.fetchOne(std::string("SELECT \"author\" FROM \"books\" WHERE ") + liveBooks +
                                      " ORDER BY \"seriesIndex\" IS NULL, \"seriesIndex\" LIMIT 1",
                                  {name});
        if (!author) return std::unexpected(author.error());
        if (!*author) return std::unexpected(SeriesFollowError::noSuchSeries(name));
        auto text = (*author)->get<std::string>("author");
        if (!text) return std::unexpected(text.error());
        // Authors are joined by " & ", so "A. Reed & B. Holt" is stored as "A. Reed"; text without
        // the separator is kept whole.
        const auto cut = text->find(" & ");
        const std::string first = cut == std::string::npos ? *text : text->substr(0, cut);

        if (auto s = db.execute("INSERT INTO \"followedSeries\"(\"name\", \"author\", \"followedAt\", \"failures\") "
                                "VALUES (?, ?, ?, 0)",
                                {name, first, followedAt});
            !s)
            return std::unexpected(s.error());
        // Reads the row back so the caller gets the assigned id and the columns the insert left to
        // the database.
        auto rows = FollowedSeries::fetchAll(db, "WHERE \"id\" = ?", {db.lastInsertedRowID()});
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return std::unexpected(DatabaseError::dataCorruption("the followed series just inserted is gone"));
        return std::move(rows->front());
    });
}

SeriesFollowStore::Result<UnfollowedSeries> SeriesFollowStore::unfollow(const std::string& name) const {
    return database_->write([&](Connection& db) -> Result<UnfollowedSeries> {
        auto series = fetchSeries(db, name);
        if (!series) return std::unexpected(series.error());
        if (!*series) return std::unexpected(SeriesFollowError::notFollowed(name));
        // The finds must be read before the delete below, since the returned value is what
        // `putBack` restores them from. Ordering by id makes them go back in the order of their
        // ids.
        auto releases = SeriesRelease::fetchAll(db, "WHERE \"seriesID\" = ? ORDER BY \"id\"", {(*series)->id});
        if (!releases) return std::unexpected(releases.error());
        if (auto s = db.execute("DELETE FROM \"followedSeries\" WHERE \"id\" = ?", {(*series)->id}); !s)
            return std::unexpected(s.error());
        return UnfollowedSeries{std::move(**series), std::move(*releases)};
    });
}

// The series row goes in before its finds, and with its old id, because each find still carries
// that id as its "seriesID". An error from any insert leaves the lambda as a failure, so no
// half-restored series remains.
DbResult<void> SeriesFollowStore::putBack(const UnfollowedSeries& unfollowed) const {
    return database_->write([&](Connection& db) -> DbResult<void> {
        auto followedAgain = fetchSeries(db, unfollowed.series.name);
        if (!followedAgain) return std::unexpected(followedAgain.error());
        if (*followedAgain) return {};
        const auto& s = unfollowed.series;
        if (auto status = db.execute(
                "INSERT INTO \"followedSeries\"(\"id\", \"name\", \"author\", \"followedAt\", \"sourceKey\", "
                "\"checkedAt\", \"baselineAt\", \"failures\", \"lastError\", \"nextCheckAt\") "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {s.id, s.name, s.author, s.followedAt, s.sourceKey, s.checkedAt, s.baselineAt, s.failures,
                 s.lastError, s.nextCheckAt});
            !status)
            return std::unexpected(status.error());
        for (const auto& release : unfollowed.releases) {
            if (auto inserted = insertRelease(db, release); !inserted) return std::unexpected(inserted.error());
        }
        return {};
    });
}

// Reads all followed series in display order and filters them here, so a name that matches nothing
// gives an empty list, not an error. `force` skips just the timing test; a given name still
// applies.
DbResult<std::vector<SeriesLookup>> SeriesFollowStore::lookups(bool force, const std::optional<std::string>& name,
                                                               double now) const {
    return database_->read([&](Connection& db) -> DbResult<std::vector<SeriesLookup>> {
        auto all = FollowedSeries::fetchAll(db, "ORDER BY \"name\" COLLATE NOCASE");
        if (!all) return std::unexpected(all.error());
        std::vector<SeriesLookup> result;
        for (auto& series : *all) {
            if (name && !metadata::text::equalsIgnoreCase(series.name, *name)) continue;
            if (!force) {
                const bool rested = !series.checkedAt || now - *series.checkedAt >= checkInterval;
                const bool pastRetry = !series.nextCheckAt || now >= *series.nextCheckAt;
                if (!rested || !pastRetry) continue;
            }
            // Takes the language of one live book that has one, whichever the database returns
            // first. This query must run before `series.name` is moved into the result below. With
            // no such book the code stays empty.
            auto language = db.fetchValue<std::string>(
                std::string("SELECT \"language\" FROM \"books\" WHERE ") + liveBooks +
                    " AND \"language\" IS NOT NULL AND \"language\" != '' LIMIT 1",
                {series.name});
            if (!language) return std::unexpected(language.error());
            std::optional<std::string> code;
            if (*language) code = lookupLanguage(**language);
            result.push_back(SeriesLookup{series.id, std::move(series.name), std::move(series.author),
                                          std::move(series.sourceKey), std::move(code)});
        }
        return result;
    });
}

// Updates known finds, inserts new ones and then stamps the series, all in one transaction, so a
// failure part way leaves neither finds nor a changed baseline behind. An answer for a series that
// no longer exists writes nothing and still counts as success.
DbResult<std::optional<ReleaseNotice>> SeriesFollowStore::recordAnswer(const SourceAnswer& answer,
                                                                       std::int64_t seriesID, double now) const {
    return database_->write([&](Connection& db) -> DbResult<std::optional<ReleaseNotice>> {
        auto rows = FollowedSeries::fetchAll(db, "WHERE \"id\" = ?", {seriesID});
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return std::optional<ReleaseNotice>{};
        const FollowedSeries& series = rows->front();

        auto owned = ReleaseFilter::owned(db, series.name);
        if (!owned) return std::unexpected(owned.error());
        // Uses the baseline as it stood before this answer; the update at the end may set it, but
        // that affects only later answers.
        const bool quiet = !series.baselineAt || answer.isPartial;

        std::vector<SeriesRelease> announced;
        for (const auto& volume : ReleaseFilter::candidates(answer.volumes, *owned, series.author)) {
            const std::string key = volume.key();
            const auto position = volume.position();
            auto exists = releaseExists(db, seriesID, key);
            if (!exists) return std::unexpected(exists.error());
            // A known find only gains data: `coalesce` keeps the stored date or link when the
            // answer has none. It isn't announced again, and its "seenAt" stays. A key that occurs
            // twice in one answer also ends here the second time, as the first insert is already
            // visible in this transaction.
            if (*exists) {
                if (auto s = db.execute("UPDATE \"seriesReleases\" SET \"releaseDate\" = coalesce(?, \"releaseDate\"), "
                                        "\"link\" = coalesce(?, \"link\") WHERE \"seriesID\" = ? AND \"key\" = ?",
                                        {volume.releaseDate, volume.link, seriesID, key});
                    !s)
                    return std::unexpected(s.error());
                continue;
            }
            // A volume stored earlier without a number sits under "t:" plus its normalized title.
            // When it now arrives with a number, that row is moved to the new key instead of a
            // second one being inserted. It keeps its id and "seenAt", and the `continue` keeps it
            // out of the notice, but while unseen it starts to count in `unseenReleasesQuery`.
            if (position) {
                const std::string titleKey = "t:" + normalizedTitle(volume.title);
                auto unnumbered = releaseExists(db, seriesID, titleKey);
                if (!unnumbered) return std::unexpected(unnumbered.error());
                if (*unnumbered) {
                    if (auto s = db.execute(
                            "UPDATE \"seriesReleases\" SET \"key\" = ?, \"seriesIndex\" = ?, "
                            "\"releaseDate\" = coalesce(?, \"releaseDate\"), \"source\" = ?, "
                            "\"link\" = coalesce(?, \"link\") WHERE \"seriesID\" = ? AND \"key\" = ?",
                            {key, *position, volume.releaseDate, answer.source, volume.link, seriesID, titleKey});
                        !s)
                        return std::unexpected(s.error());
                    continue;
                }
            }
            SeriesRelease release{std::nullopt, seriesID,      key,          volume.title, position, volume.releaseDate,
                                  answer.source, volume.link, now,          now,          std::nullopt};
            auto id = insertRelease(db, release);
            if (!id) return std::unexpected(id.error());
            // The find is already stored by now; this only decides whether the notice mentions it.
            // The assigned id is filled in first so the notice refers to the stored row.
            if (position && !quiet) {
                release.id = *id;
                announced.push_back(std::move(release));
            }
        }

        // The baseline by example: a complete answer at 200 sets it to 200, one at 300 leaves it
        // at 200, a partial one at 400 clears it, and the next complete one at 500 sets it to 500
        // and is quiet again. `now` is bound twice, for "checkedAt" and for the baseline.
        if (auto s = db.execute("UPDATE \"followedSeries\" SET \"checkedAt\" = ?, "
                                "\"baselineAt\" = CASE WHEN ? THEN NULL ELSE coalesce(\"baselineAt\", ?) END, "
                                "\"failures\" = 0, \"lastError\" = NULL, \"nextCheckAt\" = NULL, "
                                "\"sourceKey\" = coalesce(?, \"sourceKey\") WHERE \"id\" = ?",
                                {now, answer.isPartial, now, answer.sourceKey, seriesID});
            !s)
            return std::unexpected(s.error());
        if (announced.empty()) return std::optional<ReleaseNotice>{};
        return std::optional<ReleaseNotice>{ReleaseNotice{series.name, std::move(announced)}};
    });
}

// Leaves "baselineAt" alone, so a failed check doesn't make the next complete answer quiet.
DbResult<void> SeriesFollowStore::recordFailure(std::int64_t seriesID, const std::string& message, double now) const {
    return database_->write([&](Connection& db) -> DbResult<void> {
        auto failures = db.fetchValue<std::int64_t>("SELECT \"failures\" FROM \"followedSeries\" WHERE \"id\" = ?",
                                                    {seriesID});
        if (!failures) return std::unexpected(failures.error());
        // `n` counts the failures before this one: the first stores 1 and waits `retryDelay(0)`,
        // one hour. A missing row reads as 0, and the update then matches nothing.
        const std::int64_t n = std::max<std::int64_t>(failures->value_or(0), 0);
        return db.execute("UPDATE \"followedSeries\" SET \"checkedAt\" = ?, \"failures\" = ?, \"lastError\" = ?, "
                          "\"nextCheckAt\" = ? WHERE \"id\" = ?",
                          {now, n + 1, message, now + retryDelay(n), seriesID});
    });
}

// The condition on "seenAt" keeps the original time of finds that were seen earlier.
DbResult<void> SeriesFollowStore::markAllSeen(double now) const {
    return database_->write([&](Connection& db) {
        return db.execute("UPDATE \"seriesReleases\" SET \"seenAt\" = ? WHERE \"seenAt\" IS NULL", {now});
    });
}

}  // namespace tomery::catalog
