/*
 * Tests the value types around followed book series: how titles are normalised, how a found volume
 * gets its key, how owned numbers are summed up as text, and how records travel through JSON. The
 * key builds on the normalised title when a volume has no usable number, so a change to
 * normalisation also changes such keys.
 */
#include "Catalog/Records/FollowedSeries.hpp"
#include "Catalog/Records/FollowedSeriesSummary.hpp"
#include "Catalog/Records/FoundVolume.hpp"
#include "Catalog/Records/NormalizedTitle.hpp"
#include "Catalog/Records/SourceAnswer.hpp"
#include "Catalog/Records/UnfollowedSeries.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace tomery::catalog;

namespace {

TEST(FollowedSeriesRecords, NormalizedTitles) {
    // Apostrophes vanish and join their word, while other punctuation separates words, so
    // "Half-Blood" gives two. A leading article is dropped unless it is the whole title. Composed
    // and combining accents must end alike, which is why "Élan" is listed in both spellings.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"The Glass Orchard\u2019s End", "glass orchards end"},
        {"the glass orchards end", "glass orchards end"},
        {"The Lantern Road", "lantern road"},
        {"Half-Blood", "half blood"},
        {"\u00C9lan", "elan"},
        {"E\u0301lan", "elan"},
        {"Book 2: Rise!", "book 2 rise"},
        {"Caf\u00E9 \u2014 Book 2", "cafe book 2"},
        {"The", "the"},
        {"A", "a"},
        {"An Ember", "ember"},
        {"!!!", ""},
        {"Rock ' Roll", "rock  roll"},  // a word of apostrophes alone stays, empty
        {"  Many   spaces\t", "many spaces"},
        {"\u0416\u0415\u041B\u0415\u0417\u041E", "\u0436\u0435\u043B\u0435\u0437\u043E"},
    };
    for (const auto& [title, normalized] : cases) EXPECT_EQ(normalizedTitle(title), normalized) << title;
}

TEST(FollowedSeriesRecords, FoundVolumeKeys) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Negative zero gets the key of zero, so one position can't have two keys. NaN and the
    // infinities count as no number and fall back to the title: "The Ember Road" gives "t:ember
    // road".
    const std::vector<std::pair<std::optional<double>, std::string>> cases = {
        {3.0, "n:3"}, {2.5, "n:2.5"}, {-0.0, "n:0"}, {-1.0, "n:-1"},
        {std::nullopt, "t:ember road"}, {nan, "t:ember road"}, {inf, "t:ember road"}, {-inf, "t:ember road"},
    };
    for (const auto& [index, key] : cases) {
        FoundVolume volume{"The Ember Road", index, std::nullopt, std::nullopt, {}, {}};
        EXPECT_EQ(volume.key(), key) << (index ? std::to_string(*index) : "none");
        EXPECT_EQ(volume.position().has_value(), key.starts_with("n:"));
    }
    // Nothing is left of this title after normalising, so the key is the bare prefix.
    EXPECT_EQ((FoundVolume{"?!", std::nullopt, std::nullopt, std::nullopt, {}, {}}).key(), "t:");
}

TEST(FollowedSeriesRecords, OwnedTexts) {
    struct Case {
        std::int64_t owned;
        std::optional<std::string> indexes;
        std::string text;
        std::optional<double> highest;
    };
    // Numbers exactly one apart form a range: in 1, 2, 3, 5, 7, 8 the gaps after 3 and 5 break it,
    // giving three parts. 2.5 and 3.5 join, but 1, 1.5, 2 stay apart. Once a number reads, the
    // owned count isn't shown, so 5 owned with "4.0" gives "4".
    const std::vector<Case> cases = {
        {0, std::nullopt, "None", std::nullopt},
        {4, std::nullopt, "4 unnumbered", std::nullopt},
        {3, "1.0 2.0 3.5", "1\u20132, 3.5", 3.5},
        {6, "1.0 2.0 3.0 5.0 7.0 8.0", "1\u20133, 5, 7\u20138", 8},
        {3, "1.0 1.5 2.0", "1, 1.5, 2", 2},
        {2, "2.5 3.5", "2.5\u20133.5", 3.5},
        {5, "4.0", "4", 4},
        {2, "2.0  x 3.0", "2\u20133", 3},  // pieces that don't read are skipped
        {1, "", "1 unnumbered", std::nullopt},
    };
    for (const auto& c : cases) {
        FollowedSeriesSummary summary;
        summary.owned = c.owned;
        summary.ownedIndexes = c.indexes;
        EXPECT_EQ(summary.ownedText(), c.text) << c.indexes.value_or("none");
        EXPECT_EQ(summary.highestOwned(), c.highest) << c.indexes.value_or("none");
    }
}

TEST(FollowedSeriesRecords, JSONForms) {
    const auto bare = FoundVolume::fromJSON(nlohmann::json::parse(R"({"title": "Ember Road", "authors": ["Jane Doe"],
        "languages": []})"));
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(*bare, (FoundVolume{"Ember Road", std::nullopt, std::nullopt, std::nullopt, {"Jane Doe"}, {}}));

    // Title, authors and languages must be present, though an empty list will do. A missing series
    // number is fine, but one of the wrong type refuses the volume.
    const std::vector<std::string> refused = {
        R"({"title": "Ember Road", "authors": []})",
        R"({"title": "Ember Road", "languages": []})",
        R"({"authors": [], "languages": []})",
        R"({"title": "Ember Road", "seriesIndex": "3", "authors": [], "languages": []})",
        R"({"title": "Ember Road", "authors": [7], "languages": []})",
        R"(["Ember Road"])",
    };
    for (const auto& text : refused) EXPECT_FALSE(FoundVolume::fromJSON(nlohmann::json::parse(text))) << text;

    const FoundVolume full{"Ember Road", 3, "2027-03", "https://example.org/3", {"Jane Doe"}, {"eng"}};
    // Going through dump() and parse() tests the written text, not just the object in memory.
    EXPECT_EQ(FoundVolume::fromJSON(nlohmann::json::parse(full.toJSON().dump())), full);

    UnfollowedSeries unfollowed;
    unfollowed.series = {7, "Salt Kings", "Jane Doe", 100, "hardcover:12", 200, 150, 2, "Timed out", 9000};
    unfollowed.releases = {{41, 7, "n:3", "Ember Road", 3, "2027-03", "Hardcover", std::nullopt, 150, 150, 300},
                           {42, 7, "t:coda", "Coda", std::nullopt, std::nullopt, "Open Library", "https://x", 160,
                            160, std::nullopt}};
    const auto json = unfollowed.toJSON();
    // The second find has no number, and toJSON() leaves the key out instead of writing null.
    EXPECT_FALSE(json["releases"][1].contains("seriesIndex"));
    EXPECT_FALSE(json["series"].contains("missing"));
    EXPECT_EQ(UnfollowedSeries::fromJSON(nlohmann::json::parse(json.dump())), unfollowed);
    auto withoutReleases = json;
    withoutReleases.erase("releases");
    EXPECT_FALSE(UnfollowedSeries::fromJSON(withoutReleases));
    auto brokenFind = json;
    // One find without a required key refuses the whole record, so a damaged entry isn't silently
    // dropped from the list.
    brokenFind["releases"][0].erase("foundAt");
    EXPECT_FALSE(UnfollowedSeries::fromJSON(brokenFind));

    const ReleaseNotice notice{"Salt Kings", unfollowed.releases};
    EXPECT_EQ(ReleaseNotice::fromJSON(nlohmann::json::parse(notice.toJSON().dump())), notice);
}

TEST(FollowedSeriesRecords, EqualityAndHashingTakeEveryField) {
    SourceAnswer complete{"Hardcover", "hardcover:1", {}, false};
    SourceAnswer partial = complete;
    partial.isPartial = true;
    EXPECT_NE(complete, partial);
    // Each pair differs in a single field, so equal hashes here would point to that field being
    // left out. Hashes may collide in general, so this holds for these fixed values.
    EXPECT_NE(std::hash<SourceAnswer>{}(complete), std::hash<SourceAnswer>{}(partial));

    FoundVolume a{"Ember Road", 3, std::nullopt, std::nullopt, {"Jane Doe"}, {"eng"}};
    FoundVolume b = a;
    b.languages = {"ger"};
    EXPECT_NE(a, b);
    EXPECT_NE(std::hash<FoundVolume>{}(a), std::hash<FoundVolume>{}(b));
}

}  // namespace
