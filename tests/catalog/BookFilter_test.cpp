// The book filter as a value (equality, hashing, place, sort/grouping/search in effect, raw texts) and the SQL
// texts of its conditions and orderings.
#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Records/Book.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace tomery::catalog;
using Scope = BookFilter::Scope;
using Sort = BookFilter::Sort;
using Grouping = BookFilter::Grouping;

namespace {

// The defaults give a plain title-sorted, ungrouped filter, so a case names just what it varies. A
// collectionQuery of nullopt is not the same as an empty string: the two compare unequal, and for
// a collection scope they lead to different conditions.
BookFilter filter(Scope scope, std::string search = {}, Sort sort = Sort::title, Grouping group = Grouping::none,
                  std::optional<std::string> collectionQuery = std::nullopt) {
    return BookFilter{std::move(scope), std::move(search), sort, group, std::move(collectionQuery)};
}

// Expected texts for scopes other than recentlyDeleted begin with this condition. It is compared
// character for character, so it has to follow the builder's quoting and spacing exactly.
const std::string base = "\"books\".\"isMissing\" = 0 AND \"books\".\"deletedAt\" IS NULL";

}  // namespace

TEST(BookFilter, ScopesDifferByVariantAndPayload) {
    // A missing device is not device 0: waiting() covers the queues of all devices, waiting(0)
    // just one. The same goes for following() against following("").
    EXPECT_NE(Scope::waiting(), Scope::waiting(0));
    EXPECT_EQ(Scope::waiting(3), Scope::waiting(3));
    EXPECT_NE(Scope::following(), Scope::following(""));
    // The payload is equal on both sides here, so the variant itself must take part in the
    // comparison.
    EXPECT_NE(Scope::series("Dune"), Scope::tag("Dune"));
    EXPECT_NE(Scope::person(1), Scope::onDevice(1));
    // These positions depend on the order in which the scope variants are declared. Inserting or
    // moving one shifts the numbers.
    EXPECT_EQ(Scope::all().index(), 0u);
    EXPECT_EQ(Scope::following().index(), 12u);
    EXPECT_EQ(Scope::collection(1).index(), 11u);

    // Seven inserts leave six entries, because only the second waiting(0) repeats an earlier one.
    // The last two differ just in their collection query, empty against absent, so equality has to
    // take that field into account.
    std::unordered_set<BookFilter> set;
    set.insert(filter(Scope::waiting()));
    set.insert(filter(Scope::waiting(0)));
    set.insert(filter(Scope::waiting(0)));
    set.insert(filter(Scope::following("")));
    set.insert(filter(Scope::following()));
    set.insert(filter(Scope::collection(1), "", Sort::title, Grouping::none, ""));
    set.insert(filter(Scope::collection(1)));
    EXPECT_EQ(set.size(), 6u);
}

TEST(BookFilter, SortAndGroupingInEffect) {
    struct Case {
        Scope scope;
        Sort sort;
        Grouping group;
        Sort sortInEffect;
        Grouping groupInEffect;
    };
    // Each row gives the requested sort and grouping, then what the scope lets through. The
    // deleted sort falls back to title outside recentlyDeleted, while recentlyDeleted, series,
    // following, nowReading and recentlyAdded impose their own sort whatever was asked. An author
    // scope keeps series grouping but drops author grouping, which would put the whole list under
    // one heading.
    const std::vector<Case> cases = {
        {Scope::all(), Sort::deleted, Grouping::author, Sort::title, Grouping::author},
        {Scope::recentlyDeleted(), Sort::deleted, Grouping::author, Sort::deleted, Grouping::none},
        {Scope::author("Pel Ordway"), Sort::series, Grouping::author, Sort::series, Grouping::none},
        {Scope::author("Pel Ordway"), Sort::title, Grouping::series, Sort::title, Grouping::series},
        {Scope::series("Dune"), Sort::title, Grouping::series, Sort::series, Grouping::none},
        {Scope::following(), Sort::title, Grouping::author, Sort::series, Grouping::none},
        {Scope::nowReading(), Sort::title, Grouping::series, Sort::reading, Grouping::none},
        {Scope::recentlyAdded(), Sort::author, Grouping::author, Sort::recent, Grouping::none},
    };
    for (const auto& c : cases) {
        const auto f = filter(c.scope, "", c.sort, c.group);
        EXPECT_EQ(f.effectiveSort(), c.sortInEffect) << c.scope.index();
        EXPECT_EQ(f.effectiveGrouping(), c.groupInEffect) << c.scope.index();
    }
}

TEST(BookFilter, TextSearched) {
    struct Case {
        BookFilter filter;
        std::string searched;
    };
    // The collection's own query goes in front of the typed text with one space between, so
    // "tag:sea" and "owl" give "tag:sea owl". If either side is empty, no stray space is added.
    // Scope::all ignores a collection query even when one is set, and the typed text keeps its
    // outer spaces untrimmed.
    const std::vector<Case> cases = {
        {filter(Scope::collection(2), "owl", Sort::title, Grouping::none, ""), "owl"},
        {filter(Scope::collection(2), "owl", Sort::title, Grouping::none, "tag:sea"), "tag:sea owl"},
        {filter(Scope::collection(2), "", Sort::title, Grouping::none, "tag:sea"), "tag:sea"},
        {filter(Scope::collection(2), "owl"), "owl"},
        {filter(Scope::all(), "owl", Sort::title, Grouping::none, "tag:sea"), "owl"},
        {filter(Scope::all(), "  owl "), "  owl "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.filter.effectiveSearch(), c.searched);
}

TEST(BookFilter, PlaceIgnoresSortAndGrouping) {
    const auto a = filter(Scope::tag("sea"), "owl", Sort::recent, Grouping::author, "x");
    const auto b = filter(Scope::tag("sea"), "owl", Sort::series, Grouping::series, "x");
    EXPECT_NE(a, b);
    // The filters differ in sort and grouping alone, so their places must match even though the
    // filters themselves do not.
    EXPECT_EQ(a.place(), b.place());
    // The right side is an ordinary filter, not a place, which shows that place() returns a filter
    // with the sort reset to title and the grouping to none, and the remaining fields kept.
    EXPECT_EQ(a.place(), filter(Scope::tag("sea"), "owl", Sort::title, Grouping::none, "x"));
    EXPECT_NE(a.place(), filter(Scope::tag("sea"), "owls", Sort::recent).place());
}

TEST(BookFilter, RawTexts) {
    // Going to text and back must return the same value, so a new enumerator needs its text in
    // both directions once it is listed in allSorts or allGroupings.
    for (Sort s : BookFilter::allSorts) EXPECT_EQ(BookFilter::sortFromRawValue(BookFilter::rawValue(s)), s);
    for (Grouping g : BookFilter::allGroupings)
        EXPECT_EQ(BookFilter::groupingFromRawValue(BookFilter::rawValue(g)), g);
    EXPECT_EQ(BookFilter::rawValue(Sort::recent), "recent");
    // Raw texts match by exact case, and unknown or empty text gives nullopt rather than a
    // default, leaving the fallback to the caller.
    EXPECT_EQ(BookFilter::sortFromRawValue("Title"), std::nullopt);
    EXPECT_EQ(BookFilter::sortFromRawValue(""), std::nullopt);
    EXPECT_EQ(BookFilter::groupingFromRawValue("None"), std::nullopt);
    EXPECT_TRUE(BookFilter::isByDate(Sort::recent));
    EXPECT_TRUE(BookFilter::isByDate(Sort::deleted));
    // Reading does not count as by date, although its ordering includes readStartedAt, because the
    // read state comes before it.
    EXPECT_FALSE(BookFilter::isByDate(Sort::reading));
}

TEST(BookFilterSQL, ScopeConditionsAsGoldenTexts) {
    struct Case {
        BookFilter filter;
        std::string text;
        Arguments arguments;
    };
    // The author scope binds four values: the plain name for the equality test, then patterns for
    // the name at the start, end or middle of a list joined by " & ". Only the patterns are
    // escaped, so "Pel_100%~" becomes "Pel~_100~%~~" and its own wildcards match literally. A
    // collection without a query is narrowed to id -1, while one with an empty query keeps just
    // the base condition. The line breaks inside the texts are part of the comparison.
    const std::vector<Case> cases = {
        {filter(Scope::all()), base, {}},
        {filter(Scope::recentlyDeleted()), "\"books\".\"deletedAt\" IS NOT NULL", {}},
        {filter(Scope::series("Dune")), base + " AND \"books\".\"seriesName\" = ?", {"Dune"}},
        {filter(Scope::following("Dune")), base + " AND \"books\".\"seriesName\" = ?", {"Dune"}},
        {filter(Scope::following()),
         base + " AND \"books\".\"seriesName\" IN (SELECT \"name\" FROM \"followedSeries\")",
         {}},
        {filter(Scope::tag("poetry")),
         base + " AND \"books\".\"id\" IN (SELECT \"bookID\" FROM \"bookTags\" JOIN \"tags\" ON \"tags\".\"id\" = "
                "\"tagID\"\nWHERE \"tags\".\"name\" = ?)",
         {"poetry"}},
        {filter(Scope::author("Pel_100%~")),
         base + " AND (\"books\".\"author\" = ? OR \"books\".\"author\" LIKE ? ESCAPE '~'\nOR \"books\".\"author\" "
                "LIKE ? ESCAPE '~' OR \"books\".\"author\" LIKE ? ESCAPE '~')",
         {"Pel_100%~", "Pel~_100~%~~ & %", "% & Pel~_100~%~~", "% & Pel~_100~%~~ & %"}},
        {filter(Scope::person(4)),
         base + " AND \"books\".\"id\" IN (SELECT \"bookID\" FROM \"bookOwners\" WHERE \"personID\" = ?)",
         {4}},
        {filter(Scope::nobody()), base + " AND \"books\".\"id\" NOT IN (SELECT \"bookID\" FROM \"bookOwners\")", {}},
        {filter(Scope::onDevice(2)),
         base + " AND \"books\".\"id\" IN (SELECT \"bookID\" FROM \"deviceBooks\" WHERE \"deviceID\" = ? AND "
                "\"bookID\" IS NOT NULL)",
         {2}},
        {filter(Scope::waiting(2)),
         base + " AND \"books\".\"id\" IN (SELECT \"bookID\" FROM \"deviceQueue\" WHERE \"deviceID\" = ?)",
         {2}},
        {filter(Scope::waiting()), base + " AND \"books\".\"id\" IN (SELECT \"bookID\" FROM \"deviceQueue\")", {}},
        {filter(Scope::nowReading()), base + " AND \"books\".\"id\" IN (" + BookFilter::nowReadingSQL() + ")", {}},
        {filter(Scope::collection(7)), base + " AND \"books\".\"id\" = ?", {-1}},
        {filter(Scope::collection(7), "", Sort::title, Grouping::none, ""), base, {}},
    };
    for (const auto& c : cases) {
        const auto p = c.filter.predicate();
        EXPECT_EQ(p.text, c.text) << c.filter.scope.index();
        // Placeholders are positional, so the order of the values matters as much as the values
        // themselves.
        EXPECT_EQ(p.arguments, c.arguments) << c.filter.scope.index();
    }
}

TEST(BookFilterSQL, NowReadingTextByteForByte) {
    // The first half takes books being read (state 1). The second adds, for each series with a
    // finished book (state 2), the first unread one past the highest finished index: with 1 and 2
    // finished and 3 and 4 unread, it picks 3. A series already being read is left out. The IS NOT
    // NULL in the last subquery matters, since a single NULL would make NOT IN reject every
    // series. A series with nothing left yields a NULL id, which matches no book in the outer IN.
    const std::string expected = R"(SELECT "id" FROM "books" WHERE "readState" = 1
UNION ALL
SELECT (
  SELECT "n"."id" FROM "books" AS "n"
  WHERE "n"."isMissing" = 0 AND "n"."seriesName" = "s"."seriesName" AND "n"."seriesIndex" > "s"."furthest"
    AND "n"."readState" = 0 AND "n"."deletedAt" IS NULL
  ORDER BY "n"."seriesIndex", "n"."sortTitle" LIMIT 1
)
FROM (
  SELECT "seriesName", max(coalesce("seriesIndex", 0)) AS "furthest" FROM "books"
  WHERE "readState" = 2 AND "seriesName" IS NOT NULL AND "isMissing" = 0 AND "deletedAt" IS NULL
  GROUP BY "seriesName"
) AS "s"
WHERE "s"."seriesName" NOT IN (
  SELECT "seriesName" FROM "books" WHERE "readState" = 1 AND "seriesName" IS NOT NULL AND "isMissing" = 0 AND "deletedAt" IS NULL
))";
    EXPECT_EQ(BookFilter::nowReadingSQL(), expected);
}

TEST(BookFilterSQL, SearchConditionsAsGoldenTexts) {
    struct Case {
        std::string search;
        std::string text;
        Arguments arguments;
    };
    // State words ignore case and merge into one list, so "read unread" becomes IN (0, 2). In
    // SQLite the leading plus keeps that term from using an index without changing its value.
    // Quotes hold "Mary Ann" together as one owner, bound twice: for the name and for the me/you
    // test. GLOB is case-sensitive, hence [aA] for each letter; its second pattern rejects paths
    // with a later dot or slash, so "a.azw3" passes but "a.azw3.zip" does not. Searching a tag
    // matches word prefixes, unlike Scope::tag, which compares the full name.
    const std::vector<Case> cases = {
        {"read unread", base + " AND +\"books\".\"readState\" IN (0, 2)", {}},
        {"READING", base + " AND +\"books\".\"readState\" IN (1)", {}},
        {"owner:nobody", base + " AND \"books\".\"id\" NOT IN (SELECT \"bookID\" FROM \"bookOwners\")", {}},
        {"owner:shared",
         base + " AND \"books\".\"id\" IN (SELECT \"bookID\" FROM \"bookOwners\" GROUP BY \"bookID\" HAVING "
                "count(*) > 1)",
         {}},
        {"owner:\"Mary Ann\"",
         base + " AND \"books\".\"id\" IN (SELECT \"bookID\" FROM \"bookOwners\" JOIN \"people\" ON "
                "\"people\".\"id\" = \"personID\"\nWHERE \"people\".\"name\" = ? COLLATE NOCASE OR "
                "(\"people\".\"isSelf\" AND lower(?) IN ('me', 'you')))",
         {"Mary Ann", "Mary Ann"}},
        {"format:azw3",
         base + " AND (\"books\".\"id\" IN (SELECT \"bookID\" FROM \"bookFiles\" WHERE \"format\" LIKE ?)\nOR "
                "(\"books\".\"path\" GLOB ? AND NOT \"books\".\"path\" GLOB ?))",
         {"azw3%", "*.[aA][zZ][wW]3*", "*.[aA][zZ][wW]3*[./]*"}},
        {"tag:sea",
         base + " AND \"books\".\"id\" IN (SELECT rowid FROM \"booksFTS\" WHERE \"booksFTS\" MATCH ?)",
         {"tags : (\"sea\"*)"}},
    };
    for (const auto& c : cases) {
        const auto p = filter(Scope::all(), c.search).predicate();
        EXPECT_EQ(p.text, c.text) << c.search;
        EXPECT_EQ(p.arguments, c.arguments) << c.search;
    }
}

TEST(BookFilterSQL, UnitsFollowInOrderWithTheirValues) {
    // The words are typed in another order than the conditions come out: scope, owner, format,
    // read state, then full text. "dragons" is typed second yet lands last.
    const auto p = filter(Scope::tag("poetry"), "owner:me dragons format:pdf unread").predicate();
    const auto at = [&](std::string_view piece) { return p.text.find(piece); };
    ASSERT_NE(at("\"tags\".\"name\""), std::string::npos);
    EXPECT_LT(at("\"tags\".\"name\""), at("\"people\".\"name\""));
    EXPECT_LT(at("\"people\".\"name\""), at("\"bookFiles\""));
    EXPECT_LT(at("\"bookFiles\""), at("+\"books\".\"readState\" IN (0)"));
    EXPECT_LT(at("+\"books\".\"readState\""), at("\"booksFTS\""));
    // A placeholder without a value, or a value without a placeholder, would shift the bindings
    // after it. Here both counts must agree.
    EXPECT_EQ(std::count(p.text.begin(), p.text.end(), '?'), static_cast<long>(p.arguments.size()));
    EXPECT_EQ(p.arguments.front(), DatabaseValue("poetry"));
    // The owner takes positions 1 and 2, the format 3 to 5 (one LIKE and two GLOB patterns), and
    // the read state binds nothing, so the full-text value sits at 6.
    EXPECT_EQ(p.arguments[1], DatabaseValue("me"));
    EXPECT_EQ(p.arguments[3], DatabaseValue("pdf%"));
    EXPECT_EQ(p.arguments[6], DatabaseValue("\"dragons\"*"));
}

TEST(BookFilterSQL, OrderingOfGroupingThenSort) {
    // The comparison gives 1 for books in a series and 0 for the rest, so DESC puts books without
    // a series last.
    const std::string series = "(\"books\".\"seriesName\" IS NOT NULL) DESC, \"books\".\"seriesName\" COLLATE NOCASE";
    struct Case {
        BookFilter filter;
        std::string orderBy;
    };
    // The grouping's terms come first so that a group's books stay together, then the sort's own
    // terms, then the title. Grouping by series with a title sort leaves out seriesIndex, so books
    // inside a series run by title. For nowReading, readState DESC lists books in progress (1)
    // before unread next volumes (0).
    const std::vector<Case> cases = {
        {filter(Scope::all()), "\"books\".\"sortTitle\""},
        {filter(Scope::all(), "", Sort::author), "\"books\".\"authorSort\", \"books\".\"sortTitle\""},
        {filter(Scope::all(), "", Sort::series),
         series + ", \"books\".\"seriesIndex\", \"books\".\"sortTitle\""},
        {filter(Scope::all(), "", Sort::recent), "\"books\".\"addedAt\" DESC, \"books\".\"sortTitle\""},
        {filter(Scope::recentlyDeleted()), "\"books\".\"deletedAt\" DESC, \"books\".\"sortTitle\""},
        {filter(Scope::nowReading()),
         "\"books\".\"readState\" DESC, \"readStartedAt\" DESC, \"books\".\"seriesName\" COLLATE NOCASE, "
         "\"books\".\"seriesIndex\", \"books\".\"sortTitle\""},
        {filter(Scope::all(), "", Sort::series, Grouping::author),
         "\"books\".\"authorSort\", " + series + ", \"books\".\"seriesIndex\", \"books\".\"sortTitle\""},
        {filter(Scope::all(), "", Sort::title, Grouping::series), series + ", \"books\".\"sortTitle\""},
        // The author scope offers no author grouping; the series scope no series grouping.
        {filter(Scope::author("A"), "", Sort::title, Grouping::author), "\"books\".\"sortTitle\""},
        {filter(Scope::series("S"), "", Sort::title, Grouping::series),
         series + ", \"books\".\"seriesIndex\", \"books\".\"sortTitle\""},
    };
    for (const auto& c : cases) {
        const auto sql = c.filter.query().sql("\"id\"");
        // The search runs from the end because the nowReading condition holds an ORDER BY of its
        // own inside a subquery. The 10 added below is the length of " ORDER BY ".
        const auto at = sql.text.rfind(" ORDER BY ");
        ASSERT_NE(at, std::string::npos);
        // Ties go by id, whatever else orders the list.
        EXPECT_EQ(sql.text.substr(at + 10), c.orderBy + ", \"books\".\"id\"") << c.filter.scope.index();
    }
    const auto limited = filter(Scope::all()).query(25).sql("\"id\"");
    EXPECT_TRUE(limited.text.ends_with(" LIMIT ?"));
    // The limit is bound, not written into the text, and comes after the values of the condition.
    EXPECT_EQ(limited.arguments.back(), DatabaseValue(25));
    // Rows stepped over come after the limit, which an offset alone makes "no limit".
    auto skipping = filter(Scope::all()).query(25);
    skipping.offset = 50;
    EXPECT_TRUE(skipping.sql("\"id\"").text.ends_with(" LIMIT ? OFFSET ?"));
    EXPECT_EQ(skipping.sql("\"id\"").arguments.back(), DatabaseValue(50));
    skipping.limit.reset();
    // SQLite accepts OFFSET only after a LIMIT, and a negative limit means none. Dropping the
    // limit while keeping the offset therefore binds -1 just before the 50.
    EXPECT_EQ(skipping.sql("\"id\"").arguments.end()[-2], DatabaseValue(-1));
    // The reversed query turns each term's direction.
    const auto backwards = filter(Scope::all(), "", Sort::recent).query().reversed().sql("\"id\"");
    // The id tie-breaker turns too. Otherwise books with equal dates and titles would keep their
    // order, and the result would not be the exact mirror of the forward list.
    EXPECT_TRUE(backwards.text.ends_with(
        " ORDER BY \"books\".\"addedAt\", \"books\".\"sortTitle\" DESC, \"books\".\"id\" DESC"))
        << backwards.text;
    const auto unordered = filter(Scope::all(), "", Sort::series, Grouping::author).unorderedQuery().sql("\"id\"");
    // Neither the series sort nor the author grouping leaves a trace here, as for uses where order
    // does not matter, such as counting.
    EXPECT_EQ(unordered.text, "SELECT \"id\" FROM \"books\" WHERE " + base);
    // This query looks up by id without the base condition, so missing or deleted books are not
    // filtered out.
    EXPECT_EQ(Book::idsQuery().sql("\"id\"").text,
              "SELECT \"id\" FROM \"books\" WHERE \"books\".\"id\" = ? ORDER BY \"books\".\"id\"");
}
