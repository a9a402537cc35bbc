/*
 * Checks how a found volume is shown, as a position text and a label, and whether its release date
 * is still ahead of a given day.
 */
#include "Catalog/Records/SeriesRelease.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tomery::catalog;

namespace {

TEST(SeriesRelease, PositionTextsAndLabels) {
    // Whole numbers lose their decimals, and negative zero must not show its sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {3.0, "3"}, {2.5, "2.5"}, {10.25, "10.25"}, {-1, "-1"}, {-0.0, "0"}, {0, "0"}, {0.1, "0.1"}};
    for (const auto& [position, text] : cases) EXPECT_EQ(seriesPositionText(position), text) << position;

    SeriesRelease numbered;
    numbered.title = "Ember Road";
    numbered.seriesIndex = 3.0;
    EXPECT_EQ(numbered.label(), "3 \u00B7 Ember Road");
    SeriesRelease bare;
    bare.title = "Ember Road";
    EXPECT_EQ(bare.label(), "Ember Road");
}

TEST(SeriesRelease, UpcomingComparesWithTodayCutToTheDatesLength) {
    // "2026-12" is compared with "2026-12", which is not later, so a month or year already begun
    // is not upcoming.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"2027", true},   {"2026-12-16", true}, {"2026", false},
        {"2026-12", false}, {"2026-12-15", false}, {std::nullopt, false},
    };
    for (const auto& [date, upcoming] : cases) {
        SeriesRelease release;
        release.releaseDate = date;
        EXPECT_EQ(release.isUpcoming("2026-12-15"), upcoming) << date.value_or("none");
    }
}

}  // namespace
