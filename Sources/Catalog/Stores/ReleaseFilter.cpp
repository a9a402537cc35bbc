/*
 * Decides which volumes found for a series are new to the library. `owned` condenses the series'
 * books into a highest position, a set of title keys and a latest year, and `candidates` measures
 * the found volumes against these. Numbered volumes are judged by position; the rest go through
 * the title, author and year tests. Titles must pass through `normalizedTitle` on both sides, or
 * the comparisons miss.
 */
#include "Catalog/Stores/ReleaseFilter.hpp"

#include "Catalog/Records/NormalizedTitle.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace tomery::catalog {

namespace {

// The year a date or "published" text begins with: its first four characters read as a decimal integer.
std::optional<std::int64_t> leadingYear(std::string_view text) {
    const auto head = metadata::text::graphemePrefix(text, 4);
    if (head.empty()) return std::nullopt;
    std::int64_t year = 0;
    const auto [rest, error] = std::from_chars(head.data(), head.data() + head.size(), year);
    // The whole prefix must be digits: `2019-05-01` gives 2019, while `198?` and `May 2019` give
    // none.
    if (error != std::errc() || rest != head.data() + head.size()) return std::nullopt;
    return year;
}

// The spaces at both ends make a marker match whole words only, so ` vol ` does not match inside
// `volcano`. New markers must be written in the form `normalizedTitle` produces.
constexpr std::array<std::string_view, 25> collectionMarkers = {
    " box set ",     " boxed set ",     " boxset ",  " collection ",   " omnibus ",      " bundle ",
    " book set ",    " books set ",     " series set ", " part one ",  " part two ",     " part three ",
    " part 1 ",      " part 2 ",        " part 3 ",  " vol ",          " volume ",       " graphic novel ",
    " limited edition ", " edition ",   " untitled ", " sampler ",     " books 1 ",      " complete ",
    " trilogy "};

}  // namespace

DbResult<ReleaseFilter::Owned> ReleaseFilter::owned(Connection& db, std::string_view seriesName) {
    Owned result;
    auto status = db.forEachRow(
        "SELECT \"seriesIndex\", \"title\", \"published\" FROM \"books\"\n"
        "WHERE \"isMissing\" = 0 AND \"seriesName\" = ? AND \"deletedAt\" IS NULL",
        {seriesName}, [&](const Row& row) -> DbResult<void> {
            auto index = row.get<std::optional<double>>("seriesIndex");
            auto title = row.get<std::optional<std::string>>("title");
            auto published = row.get<std::optional<std::string>>("published");
            if (!index) return std::unexpected(index.error());
            if (!title) return std::unexpected(title.error());
            if (!published) return std::unexpected(published.error());
            // The outer `*` opens the result of the read, the inner one the nullable column. A
            // book without a position leaves `highest` alone but still adds its title and year.
            if (*index && (!result.highest || **index > *result.highest)) result.highest = **index;
            if (*title) result.titles.insert(normalizedTitle(**title));
            if (*published) {
                if (const auto year = leadingYear(**published); year && (!result.latestYear || *year > *result.latestYear))
                    result.latestYear = year;
            }
            return {};
        });
    if (!status) return std::unexpected(status.error());
    return result;
}

bool ReleaseFilter::isCollectionTitle(std::string_view title) {
    // The added spaces let a marker match at the very start or end of a title.
    const std::string padded = " " + normalizedTitle(title) + " ";
    for (const auto marker : collectionMarkers) {
        if (padded.find(marker) != std::string::npos) return true;
    }
    // Looks at the title as given, not at its normalised form, and needs a space on both sides of
    // the slash.
    return title.find(" / ") != std::string_view::npos;
}

bool ReleaseFilter::isByAuthor(const FoundVolume& volume, std::string_view seriesAuthor) {
    if (volume.authors.empty() || seriesAuthor.empty()) return true;
    const std::string wanted = normalizedTitle(seriesAuthor);
    return std::ranges::any_of(volume.authors,
                               [&](const std::string& author) { return normalizedTitle(author) == wanted; });
}

std::vector<FoundVolume> ReleaseFilter::candidates(const std::vector<FoundVolume>& volumes, const Owned& owned,
                                                   std::string_view seriesAuthor) {
    std::vector<const FoundVolume*> ordered;
    ordered.reserve(volumes.size());
    for (const auto& volume : volumes) ordered.push_back(&volume);
    // Numbered volumes go first, so when a numbered and an unnumbered one share a title, the
    // numbered one is kept if it passes. Sorting pointers avoids moving the volumes.
    std::ranges::stable_partition(ordered, [](const FoundVolume* v) { return v->position().has_value(); });

    const std::string authorKey = normalizedTitle(seriesAuthor);
    // For the key `ann lee` this is `ann lees `, which drops a key such as `ann lees world`. With
    // an empty author key it would be just `s `, hence the check for emptiness below.
    const std::string companionPrefix = authorKey + "s ";
    std::unordered_set<std::string> seen;
    std::vector<FoundVolume> result;
    for (const FoundVolume* volume : ordered) {
        std::string key = normalizedTitle(volume->title);
        if (key.empty() || owned.titles.contains(key) || seen.contains(key)) continue;
        if (const auto position = volume->position()) {
            // With 3 as the highest owned, 3 is dropped and 3.5 kept; with none owned, the
            // position must be above 0. The negated form also drops a position that is not a
            // number.
            if (owned.highest ? !(*position > *owned.highest) : !(*position > 0)) continue;
        } else {
            if (isCollectionTitle(volume->title) || !isByAuthor(*volume, seriesAuthor)) continue;
            if (!authorKey.empty() && key.starts_with(companionPrefix)) continue;
            if (owned.latestYear && volume->releaseDate) {
                // With 2021 as the latest year, a volume from 2021 is dropped and one from 2022
                // kept. A volume without a readable year passes.
                if (const auto year = leadingYear(*volume->releaseDate); year && *year <= *owned.latestYear) continue;
            }
        }
        // Recorded only on acceptance, so a dropped volume does not block a later one with the
        // same title. The move comes last because the tests above still need `key`.
        seen.insert(std::move(key));
        result.push_back(*volume);
    }
    return result;
}

}  // namespace tomery::catalog
