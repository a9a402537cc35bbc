/*
 * Reads each followed series with what the library holds of it, and turns the held positions into
 * numbers and display text. The statement packs the positions into one space-separated string,
 * which `ownedPositions` splits again; `highestOwned` and `ownedText` both build on that list.
 * They rely on its ascending order, which comes from the statement alone and is not checked here.
 */
#include "Catalog/Records/FollowedSeriesSummary.hpp"

#include "Catalog/Records/SeriesRelease.hpp"

#include <charconv>

namespace tomery::catalog {

DbResult<FollowedSeriesSummary> FollowedSeriesSummary::decode(const Row& row) {
    RowDecoder d(row);
    FollowedSeriesSummary r;
    r.id = d.required<std::int64_t>("id");
    r.name = d.required<std::string>("name");
    r.author = d.required<std::string>("author");
    r.checkedAt = d.optional<double>("checkedAt");
    r.lastError = d.optional<std::string>("lastError");
    r.nextCheckAt = d.optional<double>("nextCheckAt");
    r.owned = d.required<std::int64_t>("owned");
    r.ownedIndexes = d.optional<std::string>("ownedIndexes");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

const std::string& FollowedSeriesSummary::sql() {
    // "owned" counts books, while "ownedIndexes" holds distinct positions: two copies of volume 2
    // add 2 to the first and one entry to the second. Without a numbered book `group_concat` gives
    // NULL, hence the optional.
    static const std::string text = R"sql(SELECT "f"."id" AS "id", "f"."name" AS "name", "f"."author" AS "author",
  "f"."checkedAt" AS "checkedAt", "f"."lastError" AS "lastError", "f"."nextCheckAt" AS "nextCheckAt",
  (SELECT count(*) FROM "books"
    WHERE "isMissing" = 0 AND "seriesName" = "f"."name" AND "deletedAt" IS NULL) AS "owned",
  (SELECT group_concat("seriesIndex", ' ') FROM
    (SELECT DISTINCT "seriesIndex" FROM "books"
      WHERE "isMissing" = 0 AND "seriesName" = "f"."name" AND "deletedAt" IS NULL AND "seriesIndex" IS NOT NULL
      ORDER BY "seriesIndex")) AS "ownedIndexes"
FROM "followedSeries" AS "f"
ORDER BY "f"."name" COLLATE NOCASE)sql";
    return text;
}

FixedSQLRequest<FollowedSeriesSummary> FollowedSeriesSummary::query() {
    return FixedSQLRequest<FollowedSeriesSummary>(sql());
}

std::vector<double> FollowedSeriesSummary::ownedPositions() const {
    std::vector<double> positions;
    if (!ownedIndexes) return positions;
    const std::string_view text = *ownedIndexes;
    std::size_t start = 0;
    while (start <= text.size()) {
        // `npos` is the largest value, so `min` turns "no more spaces" into the end of the text.
        // For "1.0 2.5" the pieces are 0 to 3 and 4 to 7; then `start` becomes 8, past the size of
        // 7, and the loop ends.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        const auto piece = text.substr(start, end - start);
        double value = 0;
        if (!piece.empty()) {
            const auto [rest, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            // The whole piece must be consumed, so a number followed by other characters is
            // skipped rather than cut short.
            if (error == std::errc() && rest == piece.data() + piece.size()) positions.push_back(value);
        }
        start = end + 1;
    }
    return positions;
}

std::optional<double> FollowedSeriesSummary::highestOwned() const {
    const auto positions = ownedPositions();
    if (positions.empty()) return std::nullopt;
    // The last entry is the highest only because the positions arrive ascending.
    return positions.back();
}

std::string FollowedSeriesSummary::ownedText() const {
    const auto positions = ownedPositions();
    if (positions.empty()) return owned == 0 ? "None" : std::to_string(owned) + " unnumbered";
    std::string text;
    std::size_t runStart = 0;
    // Runs one step past the last position so that the final run is written too. With 1, 2, 3, 5
    // the run from index 0 closes at i = 3, since 5 is not 3 + 1, and the 5 closes at i = 4.
    for (std::size_t i = 1; i <= positions.size(); ++i) {
        if (i < positions.size() && positions[i] == positions[i - 1] + 1) continue;
        if (!text.empty()) text += ", ";
        text += seriesPositionText(positions[runStart]);
        // A run of one position gets no dash.
        if (i - 1 > runStart) text += "\u2013" + seriesPositionText(positions[i - 1]);
        runStart = i;
    }
    return text;
}

}  // namespace tomery::catalog
