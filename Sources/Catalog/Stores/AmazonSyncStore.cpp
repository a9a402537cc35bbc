#include "Catalog/Stores/AmazonSyncStore.hpp"

#include "Metadata/TextTools.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tomery::catalog {

namespace {

constexpr const char* upsertTitle =
    "INSERT INTO \"amazonTitles\" (\"asin\", \"title\", \"author\", \"sample\", \"rank\", \"bookID\", \"match\", "
    "\"listFraction\", \"fraction\", \"seenAt\")\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CASE WHEN ? > 0 THEN ? ELSE NULL END, ?)\n"
    "ON CONFLICT (\"asin\") DO UPDATE SET \"title\" = excluded.\"title\", \"author\" = excluded.\"author\", "
    "\"sample\" = excluded.\"sample\", \"rank\" = excluded.\"rank\", \"bookID\" = excluded.\"bookID\", "
    "\"match\" = excluded.\"match\", \"listFraction\" = excluded.\"listFraction\", "
    "\"fraction\" = CASE WHEN coalesce(excluded.\"listFraction\", 0) > 0 THEN excluded.\"listFraction\" "
    "ELSE \"amazonTitles\".\"fraction\" END, \"seenAt\" = excluded.\"seenAt\"";

}  // namespace

double AmazonSyncStore::normalizedFraction(double fraction) {
    if (!std::isfinite(fraction)) return 0;
    return std::clamp(fraction, 0.0, 1.0);
}

DbResult<AmazonSyncStatus> AmazonSyncStore::status() const {
    return database_->read([](Connection& db) -> DbResult<AmazonSyncStatus> {
        auto rows = AmazonSyncStatus::fetchAll(db, "WHERE \"id\" = 1 LIMIT 1");
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return AmazonSyncStatus{};
        return std::move(rows->front());
    });
}

DbResult<std::vector<AmazonTitle>> AmazonSyncStore::allTitles() const {
    return database_->read([](Connection& db) { return AmazonTitle::fetchAll(db, "ORDER BY \"rank\" ASC"); });
}

DbResult<std::vector<AmazonTitle>> AmazonSyncStore::titles() const {
    return database_->read([](Connection& db) { return AmazonTitle::unmatched().fetch(db); });
}

DbResult<void> AmazonSyncStore::setSession(AmazonSession session, double time) const {
    const bool signedIn = session == AmazonSession::signedIn;
    const bool expired = session == AmazonSession::expired;
    return database_->write([&](Connection& db) {
        return db.execute(
            "UPDATE \"amazonSync\" SET \"session\" = ?, \"sessionChangedAt\" = ?, "
            "\"failures\" = CASE WHEN ? THEN 0 ELSE \"failures\" END, "
            "\"nextSyncAt\" = CASE WHEN ? THEN NULL ELSE \"nextSyncAt\" END, "
            "\"lastError\" = CASE WHEN ? THEN \"lastError\" ELSE NULL END WHERE \"id\" = 1",
            {session, time, signedIn, signedIn, expired});
    });
}

DbResult<std::vector<AmazonCandidate>> AmazonSyncStore::candidates() const {
    return database_->read([](Connection& db) -> DbResult<std::vector<AmazonCandidate>> {
        std::vector<AmazonCandidate> result;
        auto status = db.forEachRow(
            "SELECT \"id\", \"title\", \"author\", \"asin\" FROM \"books\" WHERE \"deletedAt\" IS NULL", {},
            [&](const Row& row) -> DbResult<void> {
                RowDecoder d(row);
                AmazonCandidate c;
                c.id = d.required<std::int64_t>("id");
                c.title = d.required<std::string>("title");
                c.author = d.required<std::string>("author");
                c.asin = d.optional<std::string>("asin");
                if (auto s = d.finish(); !s) return std::unexpected(s.error());
                result.push_back(std::move(c));
                return {};
            });
        if (!status) return std::unexpected(status.error());
        return result;
    });
}

DbResult<std::vector<std::int64_t>> AmazonSyncStore::recordListed(const std::vector<AmazonListed>& listed,
                                                                  double seenAt) const {
    if (listed.empty()) return std::vector<std::int64_t>{};
    // The stored rows of the page in one read, kept current as the page's titles are written, so that an ASIN
    // listed twice compares with what its first listing wrote.
    struct Stored {
        std::optional<std::int64_t> bookID;
        std::optional<double> fraction;
    };
    nlohmann::json asins = nlohmann::json::array();
    for (const auto& title : listed) asins.push_back(title.asin);
    const auto asinList = asins.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return database_->write([&](Connection& db) -> DbResult<std::vector<std::int64_t>> {
        std::unordered_map<std::string, Stored> stored;
        auto read = db.forEachRow(
            "SELECT \"asin\", \"bookID\", \"fraction\" FROM \"amazonTitles\" "
            "WHERE \"asin\" IN (SELECT \"value\" FROM json_each(?))",
            {asinList}, [&](const Row& row) -> DbResult<void> {
                RowDecoder d(row);
                auto asin = d.required<std::string>("asin");
                Stored values{d.optional<std::int64_t>("bookID"), d.optional<double>("fraction")};
                if (auto s = d.finish(); !s) return s;
                stored.emplace(std::move(asin), values);
                return {};
            });
        if (!read) return std::unexpected(read.error());

        std::vector<std::int64_t> changed;
        for (const auto& title : listed) {
            std::optional<Stored> before;
            if (const auto found = stored.find(title.asin); found != stored.end()) {
                before = found->second;
            } else if (!metadata::text::isValidUTF8(title.asin)) {
                // Not in the JSON list as it is: asked for alone.
                auto row = db.fetchOne("SELECT \"bookID\", \"fraction\" FROM \"amazonTitles\" WHERE \"asin\" = ?",
                                       {title.asin});
                if (!row) return std::unexpected(row.error());
                if (*row) {
                    RowDecoder d(**row);
                    before = Stored{d.optional<std::int64_t>("bookID"), d.optional<double>("fraction")};
                    if (auto s = d.finish(); !s) return std::unexpected(s.error());
                }
            }
            const std::optional<std::int64_t> storedBook = before ? before->bookID : std::nullopt;
            const std::optional<double> storedFraction = before ? before->fraction : std::nullopt;
            std::optional<double> listFraction;
            if (title.listFraction) listFraction = normalizedFraction(*title.listFraction);

            if (auto s = db.execute(upsertTitle,
                                    {title.asin, title.title, title.author, title.sample, title.rank, title.bookID,
                                     title.match, listFraction, listFraction.value_or(0), listFraction, seenAt});
                !s)
                return std::unexpected(s.error());
            const bool listed = listFraction && *listFraction > 0;
            stored[title.asin] = Stored{title.bookID, listed ? listFraction : storedFraction};

            if (!title.bookID) continue;
            const auto effective = listed ? listFraction : storedFraction;
            if (!effective || !(*effective > 0)) continue;
            if (!storedFraction || *effective != *storedFraction || !storedBook || *storedBook != *title.bookID)
                changed.push_back(*title.bookID);
        }
        return changed;
    });
}

DbResult<std::optional<std::int64_t>> AmazonSyncStore::recordReading(const AmazonReading& reading,
                                                                     double time) const {
    return database_->write([&](Connection& db) -> DbResult<std::optional<std::int64_t>> {
        auto stored = db.fetchOne(
            "SELECT \"bookID\", \"fraction\", \"readAt\", \"listFraction\" FROM \"amazonTitles\" WHERE \"asin\" = ?",
            {reading.asin});
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) return std::optional<std::int64_t>{};
        RowDecoder d(**stored);
        const auto book = d.optional<std::int64_t>("bookID");
        const auto storedFraction = d.optional<double>("fraction");
        const auto storedReadAt = d.optional<double>("readAt");
        const auto listFraction = d.optional<double>("listFraction");
        if (auto s = d.finish(); !s) return std::unexpected(s.error());

        std::optional<double> fraction = storedFraction;
        if (listFraction && *listFraction > 0) fraction = listFraction;
        else if (reading.fraction) fraction = normalizedFraction(*reading.fraction);

        if (auto s = db.execute(
                "UPDATE \"amazonTitles\" SET \"fraction\" = ?, \"readAt\" = coalesce(?, \"readAt\"), "
                "\"deviceName\" = coalesce(?, \"deviceName\"), \"startPosition\" = coalesce(?, \"startPosition\"), "
                "\"endPosition\" = coalesce(?, \"endPosition\"), \"checkedAt\" = ? WHERE \"asin\" = ?",
                {fraction, reading.readAt, reading.deviceName, reading.startPosition, reading.endPosition, time,
                 reading.asin});
            !s)
            return std::unexpected(s.error());

        if (!book || !fraction || !(*fraction > 0)) return std::optional<std::int64_t>{};
        const bool newFraction = !storedFraction || *fraction != *storedFraction;
        const bool newReadTime = reading.readAt && (!storedReadAt || *storedReadAt != *reading.readAt);
        if (newFraction || newReadTime) return book;
        return std::optional<std::int64_t>{};
    });
}

DbResult<void> AmazonSyncStore::prune(double before) const {
    return database_->write(
        [&](Connection& db) { return db.execute("DELETE FROM \"amazonTitles\" WHERE \"seenAt\" < ?", {before}); });
}

DbResult<void> AmazonSyncStore::recordSuccess(std::int64_t titles, std::int64_t matched, std::int64_t updated,
                                              double time) const {
    return database_->write([&](Connection& db) {
        return db.execute(
            "UPDATE \"amazonSync\" SET \"lastSyncAt\" = ?, \"lastError\" = NULL, \"failures\" = 0, "
            "\"nextSyncAt\" = NULL, \"titles\" = ?, \"matched\" = ?, \"updated\" = ? WHERE \"id\" = 1",
            {time, titles, matched, updated});
    });
}

DbResult<void> AmazonSyncStore::recordFailure(const std::string& message, double nextTry, double time) const {
    return database_->write([&](Connection& db) {
        return db.execute(
            "UPDATE \"amazonSync\" SET \"lastSyncAt\" = ?, \"lastError\" = ?, \"failures\" = \"failures\" + 1, "
            "\"nextSyncAt\" = ? WHERE \"id\" = 1",
            {time, message, nextTry});
    });
}

DbResult<void> AmazonSyncStore::markExpired(const std::string& message, double time) const {
    return database_->write([&](Connection& db) {
        return db.execute(
            "UPDATE \"amazonSync\" SET \"session\" = 2, \"sessionChangedAt\" = ?, \"lastSyncAt\" = ?, "
            "\"lastError\" = ? WHERE \"id\" = 1",
            {time, time, message});
    });
}

}  // namespace tomery::catalog
