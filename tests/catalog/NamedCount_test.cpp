// The sidebar's series and tag counts: the folded short list and the count queries on a catalog.
#include "Catalog/Queries/NamedCount.hpp"
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

using namespace catalogtest;

namespace {

// Gives n1, n2 and so on with counts 99, 98 and down, so the list is already ordered by falling
// count.
std::vector<NamedCount> entries(int n) {
    std::vector<NamedCount> list;
    for (int i = 1; i <= n; ++i) list.push_back({"n" + std::to_string(i), 100 - i});
    return list;
}

std::vector<std::string> names(const std::vector<NamedCount>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name);
    return out;
}

std::vector<std::string> firstNames(int n) { return names(entries(n)); }

}  // namespace

TEST(NamedCount, ShortList) {
    struct Case {
        int length;
        std::optional<std::string> selected;
        std::vector<std::string> shown;
    };
    // A selected name beyond the first 15 is added after them: with 20 entries and "n18" selected,
    // 16 names are shown. "n3" is among the 15 already, and "absent" and "N18" match no entry, so
    // those lists stay at 15.
    auto plus18 = firstNames(15);
    plus18.push_back("n18");
    const std::vector<Case> cases = {
        {15, std::nullopt, firstNames(15)}, {20, "n18", plus18},         {20, "n3", firstNames(15)},
        {20, "absent", firstNames(15)},     {20, std::nullopt, firstNames(15)}, {10, "absent", firstNames(10)},
        {20, "N18", firstNames(15)},        {0, "n1", {}},
    };
    for (const auto& c : cases) {
        const auto list = entries(c.length);
        EXPECT_EQ(names(NamedCount::shortList(list, c.selected)), c.shown) << c.length << " " << c.selected.value_or("-");
    }
    EXPECT_FALSE(NamedCount::hasMore(entries(15)));
    EXPECT_TRUE(NamedCount::hasMore(entries(16)));
}

TEST(NamedCount, SeriesAndTagCountsOfPresentBooks) {
    auto opened = TomeryDatabase::inMemory();
    ASSERT_TRUE(opened) << opened.error().description();
    auto& db = **opened;
    const auto book = [&](const std::string& title, std::optional<std::string> series) {
        return insertBook(db, title, {series}, "\"seriesName\"");
    };
    const auto a = book("a", "Owls");
    const auto b = book("b", "Owls");
    const auto c = book("c", "owls");
    const auto d = book("d", "Bears");
    const auto gone = book("e", "Gone");
    const auto missing = book("f", "Owls");
    book("g", std::nullopt);
    exec(db, "UPDATE \"books\" SET \"deletedAt\" = 1 WHERE \"id\" = ?", {gone});
    exec(db, "UPDATE \"books\" SET \"isMissing\" = 1 WHERE \"id\" = ?", {missing});
    script(db, "INSERT INTO \"tags\" (\"id\", \"name\") VALUES (1, 'sea'), (2, 'Alps'), (3, 'zoo')");
    // Tag 1 has books a and b, tag 2 has c and d. Tag 3 has only the deleted and the missing book,
    // so it must drop out of the list instead of showing a zero.
    exec(db, "INSERT INTO \"bookTags\" (\"bookID\", \"tagID\") VALUES (?, 1), (?, 1), (?, 2), (?, 3), (?, 3), (?, 2)",
         {a, b, c, gone, missing, d});

    // A failed query is reported here and gives an empty list, so the comparison below still runs.
    const auto fetch = [&](const std::string& sql) {
        auto rows = db.read([&](Connection& conn) { return conn.fetchRecords<NamedCount>(sql); });
        EXPECT_TRUE(rows) << rows.error().description();
        return rows.value_or(std::vector<NamedCount>{});
    };
    // "Owls" counts a and b but not the missing f, and "owls" stays a series of its own. The two
    // series with one book follow by name, and a book without a series is counted nowhere.
    EXPECT_EQ(fetch(NamedCount::seriesQuery()), (std::vector<NamedCount>{{"Owls", 2}, {"Bears", 1}, {"owls", 1}}));
    EXPECT_EQ(fetch(NamedCount::tagsQuery()), (std::vector<NamedCount>{{"Alps", 2}, {"sea", 2}}));
    EXPECT_TRUE(fetch(NamedCount::noneQuery()).empty());
}
