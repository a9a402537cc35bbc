/*
 * Turns series summaries and found releases into display rows without touching a store or the
 * clock: the day and the time wording come in as arguments. `build` groups releases by series,
 * keeps those beyond what is owned, and settles kind, date and link for each.
 */
#include "Tomery/Following/FollowingRow.hpp"

#include "Metadata/TextTools.hpp"

#include <map>

namespace tomery::app {

namespace {

bool isWebLink(const std::string& text) {
    const auto lower = metadata::text::asciiLower(text.substr(0, 8));
    return (lower == "https://" && text.size() > 8) || (lower.starts_with("http://") && text.size() > 7);
}

}  // namespace

const char* FollowingRow::badge(Find::Kind kind) {
    switch (kind) {
        case Find::Kind::out: return "OUT";
        case Find::Kind::announced: return "ANNOUNCED";
        case Find::Kind::maybe: break;
    }
    return "MAYBE";
}

std::vector<FollowingRow> FollowingRow::build(const std::vector<catalog::FollowedSeriesSummary>& series,
                                              const std::vector<catalog::SeriesRelease>& releases,
                                              const std::string& today, const Texts& texts) {
    std::map<std::int64_t, std::vector<const catalog::SeriesRelease*>> bySeries;
    for (const auto& release : releases) bySeries[release.seriesID].push_back(&release);

    std::vector<FollowingRow> rows;
    rows.reserve(series.size());
    for (const auto& summary : series) {
        FollowingRow row;
        row.id = summary.id;
        row.name = summary.name;
        row.author = summary.author;
        row.have = summary.ownedText();
        const double threshold = summary.highestOwned().value_or(0);
        // A series without releases gets an empty list here, and so a row without finds.
        for (const auto* release : bySeries[summary.id]) {
            // With 3 as the highest owned position, 3 is dropped while 3.5 and 4 stay. Owning no
            // position counts as 0, so volume 1 shows. A release without a position passes and
            // becomes a maybe below.
            if (release->seriesIndex && !(*release->seriesIndex > threshold)) continue;
            Find find;
            find.id = release->id.value_or(0);
            find.kind = !release->seriesIndex        ? Find::Kind::maybe
                        : release->isUpcoming(today) ? Find::Kind::announced
                                                     : Find::Kind::out;
            find.title = release->label();
            if (release->releaseDate && texts.dateText) find.date = texts.dateText(*release->releaseDate);
            if (release->link && isWebLink(*release->link)) find.link = release->link;
            find.source = release->source;
            row.finds.push_back(std::move(find));
        }
        row.checked = summary.checkedAt ? texts.relative(*summary.checkedAt) : "Not yet";
        if (summary.lastError) {
            std::string problem = *summary.lastError + ".";
            if (summary.nextCheckAt) problem += " Tries again " + texts.relative(*summary.nextCheckAt) + ".";
            row.problem = std::move(problem);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tomery::app
