// The observed requests of the book lists and the sidebar's named counts: patching by id, what makes two requests
// the same, and what they read on a catalog.
#include "Catalog/Observation/BookCountRequest.hpp"
#include "Catalog/Observation/BookRowsRequest.hpp"
#include "Catalog/Observation/NamedCounts.hpp"
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

using namespace catalogtest;

namespace {

// Checks the requests behind the book lists, first on rows made in memory and then on a seeded
// catalog. The memory tests cover patching a list by id and what makes two requests equal. The
// catalog tests read a list whole, in parts and after a change, and expect the same rows in the
// same order whichever way it was read. The last two also read SQLite's query plans, to pin
// whether a search looks its books up by id or walks an index.
BookRow row(std::int64_t id, std::string title) {
    BookRow r;
    r.id = id;
    r.title = std::move(title);
    return r;
}

// Reduces rows to their titles in list order, so a failed comparison prints readable names.
std::vector<std::string> titles(const std::vector<BookRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.title);
    return out;
}

TEST(BookRowsRequest, PatchReplacesAndDropsInPlaceAndNeverAdds) {
    const std::vector<BookRow> list = {row(1, "A"), row(2, "B"), row(3, "C")};
    // The ids are those that changed, and the rows are what a new read found for them. An id
    // without a row therefore means the book has left the list.
    struct Case {
        std::set<std::int64_t> ids;
        std::vector<BookRow> rows;
        std::vector<std::string> result;
    };
    // With no ids the row for 2 is ignored, although 2 is in the list. An id without a row is
    // dropped, and id 4 is not added because the list does not hold it. In the last case the rows
    // come in another order and id 1 comes twice: places stay as they were and the later row wins,
    // giving A''.
    const std::vector<Case> cases = {
        {{}, {row(2, "B'")}, {"A", "B", "C"}},
        {{2}, {row(2, "B'")}, {"A", "B'", "C"}},
        {{2}, {}, {"A", "C"}},
        {{4}, {row(4, "D'")}, {"A", "B", "C"}},
        {{1, 3}, {row(3, "C'"), row(1, "A'"), row(1, "A''")}, {"A''", "B", "C'"}},
    };
    const BookRowsRequest request{BookFilter{}, std::nullopt};
    for (const auto& c : cases)
        EXPECT_EQ(titles(request.patch({c.ids, c.rows}, list)), c.result) << c.ids.size() << " ids";
}

TEST(BookRowsRequest, LimitsAndFiltersMakeDifferentRequests) {
    BookFilter filter;
    const BookRowsRequest all{filter, std::nullopt};
    const BookRowsRequest first{filter, 200};
    // The limit is part of a request's identity, so a first screen and the whole list do not stand
    // in for each other.
    EXPECT_NE(all, first);
    EXPECT_EQ(all, (BookRowsRequest{filter, std::nullopt}));
    // Equal requests must hash alike, or a hashed container would not find one by the other.
    EXPECT_EQ(std::hash<BookRowsRequest>{}(all), std::hash<BookRowsRequest>{}(BookRowsRequest{filter, std::nullopt}));
    filter.search = "dune";
    // The filter was changed after the first request was made from it. That the two now differ
    // also shows that the request keeps its own copy.
    EXPECT_NE(all, (BookRowsRequest{filter, std::nullopt}));
    EXPECT_EQ(NamedCounts(NamedCounts::Kind::tags), NamedCounts(NamedCounts::Kind::tags));
    EXPECT_NE(NamedCounts(NamedCounts::Kind::tags), NamedCounts(NamedCounts::Kind::series));
}

TEST_F(BookStoreFixture, BookRowsRequestReadsItsFilterAndTheChangedRowsStillInIt) {
    const auto dune = insertBook(*db, "Dune", {"Dune"}, "\"seriesName\"");
    insertBook(*db, "Emma");
    const auto messiah = insertBook(*db, "Dune Messiah", {"Dune"}, "\"seriesName\"");
    BookFilter filter;
    filter.scope = BookFilter::Scope::series("Dune");
    // Two books are in the series and the limit is 1, so the first read has to stop at "Dune".
    const BookRowsRequest request{filter, 1};
    auto first = db->read([&](Connection& c) { return request.fetch(c); });
    ASSERT_TRUE(first) << first.error().description();
    EXPECT_EQ(titles(*first), (std::vector<std::string>{"Dune"}));
    auto region = db->read([&](Connection& c) { return request.region(c); });
    ASSERT_TRUE(region);
    // The region says which tables the request depends on; without "books" in it a change to a
    // book would go unnoticed.
    EXPECT_TRUE(region->containsTable("books"));

    exec(*db, "UPDATE \"books\" SET \"seriesName\" = NULL WHERE \"id\" = ?", {messiah});
    // One book still in the series, one that has just left it, and one id that no book has.
    const std::vector<std::int64_t> ids = {dune, messiah, 99};
    auto changed = db->read([&](Connection& c) { return request.fetchChanged(ids, c); });
    ASSERT_TRUE(changed) << changed.error().description();
    // The ids come back as asked, also those without a row. patch needs them to drop the books
    // that are gone.
    EXPECT_EQ(changed->ids, (std::set<std::int64_t>{dune, messiah, 99}));
    EXPECT_EQ(titles(changed->rows), (std::vector<std::string>{"Dune"})) << "only rows still in the series, no limit";
}


// A whole list read in parts and joined is the list read in one go, whatever the sort: ties of the sort's columns,
// gaps in the ids, books left out by the filter and a cut falling among ties.
TEST_F(BookStoreFixture, AListReadInPartsIsTheListReadWhole) {
    using Sort = BookFilter::Sort;
    // Sort titles that tie (four "same" in two cases), added times and series that tie too; ids with gaps, a deleted
    // book and books being read.
    const std::vector<std::pair<std::string, double>> books = {{"Same 1", 5}, {"Emma", 1}, {"Same 2", 5}, {"Arc", 9},
                                                               {"Same 3", 2}, {"Zed", 5},  {"Bee", 1},    {"Cod", 9}};
    std::vector<std::int64_t> ids;
    for (const auto& [title, added] : books)
        ids.push_back(insertBook(*db, title, {added, title == "Zed" ? "Dune" : "Emma"}, "\"addedAt\", \"seriesName\""));
    // Real deletions, which leave gaps in the ids. The book marked as deleted below keeps its row
    // and is left out by the filter instead.
    exec(*db, "DELETE FROM \"books\" WHERE \"id\" IN (?, ?)", {ids[1], ids[6]});
    exec(*db, "UPDATE \"books\" SET \"deletedAt\" = 1 WHERE \"id\" = ?", {ids[3]});
    insertBook(*db, "Same 4");  // past the gaps, so the highest id is above the number of books
    // Odd ids get "same" and even ones "Same", so these books tie in the title order when case is
    // ignored and need a further rule to keep a fixed order.
    exec(*db, "UPDATE \"books\" SET \"sortTitle\" = CASE WHEN \"id\" % 2 THEN 'same' ELSE 'Same' END WHERE "
              "\"title\" LIKE 'Same%'");
    // The two books being read share a start time, so the reading order has a tie as well.
    exec(*db, "UPDATE \"books\" SET \"readState\" = 1, \"readStartedAt\" = 3 WHERE \"id\" IN (?, ?)", {ids[0], ids[5]});
    // A book of id 0, below the ids the catalog gives, still counts.
    exec(*db, "INSERT INTO \"books\" (\"id\", \"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
              "\"author\", \"authorSort\", \"addedAt\") VALUES (0, '/books/zero.epub', 1, 1, 'Same 0', 'same', '', '', 5)");
    using Scope = BookFilter::Scope;
    // Of the eight books two are gone and one is marked deleted; "Same 4" and the book of id 0
    // make it 7. Four of those are in "Emma" and one in "Dune". The last scope is empty, and
    // joining its parts must give an empty list.
    const std::vector<std::pair<Scope, std::size_t>> scopes = {
        {Scope::all(), 7}, {Scope::series("Emma"), 4}, {Scope::series("Dune"), 1}, {Scope::recentlyDeleted(), 1},
        {Scope::series("None"), 0}};
    for (const auto& [scope, size] : scopes) {
        for (const Sort sort : {Sort::title, Sort::author, Sort::series, Sort::recent, Sort::reading}) {
            BookFilter filter;
            filter.scope = scope;
            filter.sort = sort;
            const BookRowsRequest request{filter, std::nullopt};
            // A list without a limit asks to be read in two parts. The loop below also tries other
            // counts, since the result may not depend on the number.
            ASSERT_EQ(request.wholeParts(), 2u);
            auto whole = db->read([&](Connection& c) { return request.fetch(c); });
            ASSERT_TRUE(whole) << whole.error().description();
            // The size is checked first, so the comparison below cannot pass on two lists that are
            // equally wrong in length.
            ASSERT_EQ(whole->size(), size);
            // Twelve parts are more than the 7 books of the largest list, so parts without a row
            // are covered too.
            for (const std::size_t count : {2u, 3u, 4u, 12u}) {
                std::vector<BookRowsRequest::Value> parts;
                for (std::size_t part = 0; part < count; ++part) {
                    // Each part is a read of its own, told which part it is and of how many. The
                    // parts are collected in that order for joinParts.
                    auto read = db->read([&](Connection& c) { return request.fetchPart(c, part, count); });
                    ASSERT_TRUE(read) << read.error().description();
                    parts.push_back(std::move(*read));
                }
                // Compares whole rows and not just titles, so a field lost or changed in joining
                // would show up.
                EXPECT_EQ(request.joinParts(std::move(parts)), *whole)
                    << size << " books, sort " << static_cast<int>(sort) << ", in " << count;
            }
        }
    }
    EXPECT_EQ((BookRowsRequest{BookFilter{}, 200}).wholeParts(), 1u) << "a first screen is read in one go";
}

// A search of few books reads them by id instead of walking the ordering's index past every book; one of many walks
// the index, which finds a first screen early. Either way the rows, their order and the parts are the same.
TEST_F(BookStoreFixture, ASearchOfFewBooksReadsItsMatchesWithTheSameRows) {
    using Sort = BookFilter::Sort;
    for (int i = 0; i < 60; ++i) {
        // Three of the 60 books are whales, at 7, 27 and 47. The number in the title counts down
        // while the ids go up, so title order is not the order of insertion.
        const std::string title = (i % 20 == 7 ? "Whale Book " : "Book ") + std::to_string(100 - i);
        // The remainders give many ties in added time, series and read state. The three whales
        // have read state 0, as none of 7, 27 and 47 divides by 5, so "wha unread" still finds all
        // of them.
        insertBook(*db, title, {static_cast<double>(i % 7), i % 3 ? "Tide" : "Reef", i % 5 ? 0 : 1},
                   "\"addedAt\", \"seriesName\", \"readState\"");
    }
    exec(*db, "UPDATE \"books\" SET \"sortTitle\" = 'same' WHERE \"id\" % 4 = 0");  // ties, broken by id
    // Joins the steps of a query's plan into one text to search in.
    const auto plan = [&](Connection& c, const BookQuery& query) -> DbResult<std::string> {
        const auto statement = query.sql();
        std::string details;
        auto status = c.forEachRow("EXPLAIN QUERY PLAN " + statement.text, statement.arguments,
                                   [&](Row& row) -> DbResult<void> {
                                       details += row.get<std::string>("detail").value_or("") + "\n";
                                       return {};
                                   });
        if (!status) return std::unexpected(status.error());
        return details;
    };
    struct Case {
        std::string search;
        bool byMatches;  // for a first screen of 5; a whole list always is
    };
    // "whale" finds 3 of the 60 books, while "book" and "bo" find all 60, where walking the index
    // soon fills a screen of 5. A search that finds nothing counts as one of few.
    const std::vector<Case> cases = {{"whale", true}, {"wha unread", true}, {"book", false}, {"bo", false},
                                     {"nothing", true}};
    for (const auto& c : cases)
        for (const Sort sort : {Sort::title, Sort::author, Sort::series, Sort::recent, Sort::reading}) {
            BookFilter filter;
            filter.search = c.search;
            filter.sort = sort;
            // Five rows for a first screen, then no limit for the whole list.
            for (const std::optional<std::int64_t> limit : {std::optional<std::int64_t>(5), std::optional<std::int64_t>()}) {
                const BookQuery query = filter.query(limit);
                // planned takes a connection and returns the query with its way of reading chosen
                // for this catalog.
                auto planned = db->read([&](Connection& cn) { return query.planned(cn); });
                ASSERT_TRUE(planned) << planned.error().description();
                // Without a limit the matches are used for every search in the table; with one it
                // depends on how many books match.
                EXPECT_EQ(planned->reading == BookQuery::Reading::byMatches, !limit || c.byMatches) << c.search;
                // Both ways of reading are forced on copies of the same query, so they are
                // compared also where the planner would have taken the other one.
                BookQuery walking = query, reading = query;
                walking.reading = BookQuery::Reading::alongIndex;
                reading.reading = BookQuery::Reading::byMatches;
                auto walked = db->read([&](Connection& cn) { return walking.fetchRows(cn); });
                auto read = db->read([&](Connection& cn) { return reading.fetchRows(cn); });
                ASSERT_TRUE(walked && read);
                // Rows and order have to agree, including books whose sort columns tie.
                EXPECT_EQ(*read, *walked) << c.search << ", sort " << static_cast<int>(sort);
                auto details = db->read([&](Connection& cn) { return plan(cn, reading); });
                ASSERT_TRUE(details) << details.error().description();
                // This is how SQLite names a lookup by row id in its plan; it shows that the
                // forced reading really goes by the matches.
                EXPECT_NE(details->find("INTEGER PRIMARY KEY"), std::string::npos) << *details;
            }
            // The same search as a whole list, read in one go and in three parts. With "whale"
            // there are just three rows to share out, and with "nothing" none.
            const BookRowsRequest request{filter, std::nullopt};
            auto whole = db->read([&](Connection& cn) { return request.fetch(cn); });
            ASSERT_TRUE(whole);
            std::vector<BookRowsRequest::Value> parts;
            for (std::size_t part = 0; part < 3; ++part) {
                auto read = db->read([&](Connection& cn) { return request.fetchPart(cn, part, 3); });
                ASSERT_TRUE(read);
                parts.push_back(std::move(*read));
            }
            EXPECT_EQ(request.joinParts(std::move(parts)), *whole) << c.search;
        }
}

// A search that matches no book or a few is answered from the full-text matches in every statement built from it
// (the list as read, its first screen, the query as built, its count): the books are looked up by id, never walked
// along an index or scanned. The plan of each is pinned, not its time.
TEST_F(BookStoreFixture, ASearchOfNoBookOrAFewLooksUpItsMatchesInsteadOfWalkingTheBooks) {
    using Sort = BookFilter::Sort;
    // Again three whales among 60 books, at 7, 27 and 47, and no book is marked as read.
    for (int i = 0; i < 60; ++i)
        insertBook(*db, (i % 20 == 7 ? "Whale Book " : "Book ") + std::to_string(i), {static_cast<double>(i)},
                   "\"seriesIndex\"");
    exec(*db, "INSERT INTO \"tags\" (\"id\", \"name\") VALUES (1, 'sea')");
    // Every book gets the tag, so the tag scope adds its condition to the statement without
    // changing which books are found.
    exec(*db, "INSERT INTO \"bookTags\" (\"bookID\", \"tagID\") SELECT \"id\", 1 FROM \"books\"");
    // The plan's lines that read the outer "books" (the scopes' subqueries name it too, and are not looked at).
    const auto booksLines = [&](Connection& c, const SQLFragment& statement) -> DbResult<std::vector<std::string>> {
        // Collects the matching plan lines one by one, because the check below is made on each of
        // them.
        std::vector<std::string> lines;
        auto status = c.forEachRow("EXPLAIN QUERY PLAN " + statement.text, statement.arguments,
                                   [&](Row& row) -> DbResult<void> {
                                       const std::string detail = row.get<std::string>("detail").value_or("");
                                       // The space after the name keeps out tables whose names
                                       // merely begin with "books". The bare form is a full scan
                                       // with nothing further to report.
                                       if (detail == "SCAN books" || detail.starts_with("SCAN books ") ||
                                           detail.starts_with("SEARCH books "))
                                           lines.push_back(detail);
                                       return {};
                                   });
        if (!status) return std::unexpected(status.error());
        return lines;
    };
    // Two searches that match nothing and two that match the three whales, by free words, a read
    // state and an author.
    for (const std::string search : {"zzzqx", "whale", "wha unread", "author:\"nobody here\""})
        for (const auto& scope : {BookFilter::Scope::all(), BookFilter::Scope::tag("sea")})
            for (const Sort sort : {Sort::title, Sort::author, Sort::series, Sort::recent}) {
                BookFilter filter;
                filter.scope = scope;
                filter.search = search;
                filter.sort = sort;
                std::vector<std::pair<std::string, SQLFragment>> statements;
                for (const std::optional<std::int64_t> limit : {std::optional<std::int64_t>(), std::optional<std::int64_t>(5)}) {
                    // The query as read has been through planned, and the one as built has not.
                    // Both must look the books up by id, so the result may not rest on that step
                    // having been run.
                    auto planned = db->read([&](Connection& c) { return filter.query(limit).planned(c); });
                    ASSERT_TRUE(planned) << planned.error().description();
                    statements.emplace_back(limit ? "first screen as read" : "whole list as read", planned->sql());
                    statements.emplace_back(limit ? "first screen as built" : "whole list as built", filter.query(limit).sql());
                }
                // Here the same query selects just the id column, and that must not change how the
                // books are found.
                statements.emplace_back("ids", filter.query().sql("\"id\""));
                statements.emplace_back("count", BookCountRequest(filter).statement());
                for (const auto& [what, statement] : statements) {
                    auto lines = db->read([&](Connection& c) { return booksLines(c, statement); });
                    ASSERT_TRUE(lines) << lines.error().description();
                    // Without this check a plan with no matching line would skip the loop below
                    // and pass untested.
                    ASSERT_FALSE(lines->empty()) << what;
                    for (const auto& line : *lines)
                        EXPECT_EQ(line, "SEARCH books USING INTEGER PRIMARY KEY (rowid=?)")
                            << search << ", " << what << ", sort " << static_cast<int>(sort);
                }
                auto count = db->read([&](Connection& c) { return BookCountRequest(filter).fetch(c); });
                auto rows = db->read([&](Connection& c) { return filter.query().fetchRows(c); });
                ASSERT_TRUE(count && rows);
                // The count has its own statement, so it is held against the rows the list really
                // returns.
                EXPECT_EQ(*count, static_cast<std::int64_t>(rows->size())) << search;
                // Both searches starting with "wha" find the three whales; the other two find
                // nothing.
                EXPECT_EQ(rows->size(), search.starts_with("wha") ? 3u : 0u) << search;
            }
}

}  // namespace
