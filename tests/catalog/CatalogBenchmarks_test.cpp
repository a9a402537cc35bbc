// The timed books query for a list of search texts and the tagged-book count.
#include "Catalog/Queries/CatalogBenchmarks.hpp"
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

using namespace catalogtest;

// Uses one ordinary tagged book, one untagged, one deleted and one missing, because the timed
// query and the tag count treat deleted and missing books differently.
TEST(CatalogBenchmarks, RunAndCount) {
    auto opened = TomeryDatabase::inMemory();
    ASSERT_TRUE(opened) << opened.error().description();
    auto db = *opened;
    const auto dragons = insertBook(*db, "Here Be Dragons");
    const auto other = insertBook(*db, "Sea Owls");
    const auto deleted = insertBook(*db, "Dragons Again");
    const auto missing = insertBook(*db, "Lost");
    exec(*db, "UPDATE \"books\" SET \"deletedAt\" = 1 WHERE \"id\" = ?", {deleted});
    exec(*db, "UPDATE \"books\" SET \"isMissing\" = 1 WHERE \"id\" = ?", {missing});
    script(*db, "INSERT INTO \"tags\" (\"id\", \"name\") VALUES (1, 'Poetry')");
    exec(*db, "INSERT INTO \"bookTags\" (\"bookID\", \"tagID\") VALUES (?, 1), (?, 1), (?, 1)",
         {dragons, deleted, missing});
    (void)other;

    const CatalogBenchmarks benchmarks(db);
    auto empty = benchmarks.run({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto timings = benchmarks.run({"", "dragons", "zzzz"});
    ASSERT_TRUE(timings) << timings.error().description();
    ASSERT_EQ(timings->size(), 3u);
    // The empty text lists the two books that are neither deleted nor missing. "dragons" finds
    // only "Here Be Dragons", as "Dragons Again" is deleted.
    const std::vector<std::pair<std::string, std::int64_t>> expected = {{"", 2}, {"dragons", 1}, {"zzzz", 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*timings)[i].text, expected[i].first);
        EXPECT_EQ((*timings)[i].rows, expected[i].second);
        EXPECT_GT((*timings)[i].milliseconds, 0);
    }

    // Deleted and missing books count here, which gives 3 where the query would show one. The tag
    // name matches in any letter case, and an unknown tag gives 0, not an error.
    EXPECT_EQ(benchmarks.countBooksTagged("POETRY").value(), 3);
    EXPECT_EQ(benchmarks.countBooksTagged("Poetry").value(), 3);
    EXPECT_EQ(benchmarks.countBooksTagged("prose").value(), 0);
}
