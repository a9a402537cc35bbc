/*
 * Tests a full-text search index of books, kept in one SQLite file per index name. Writes go
 * through LocalSearchIndex, while searches go through a Reader that opens the same file
 * separately. A token stored beside the items marks a finished build: a new, emptied or
 * older-layout index has none, and merging of the full-text table waits until it is set. Some
 * tests also open the file as a plain database, to compare the full-text table with its rows, to
 * plant an older layout or to read the FTS5 tables.
 */
#include "Spotlight/LocalSearchIndex.hpp"
#include "Catalog/Database/DatabaseQueue.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

using namespace tomery::spotlight;
using tomery::libraryfs::SpotlightItem;
using Found = LocalSearchIndex::Found;

namespace {

// Keywords are copied from i.authors because the parameter has been moved from by then. An
// author's name is thus found through two columns unless a test sets other keywords.
SpotlightItem item(std::int64_t id, std::string title, std::vector<std::string> authors = {"B. Author"},
                   std::optional<std::string> summary = std::nullopt) {
    SpotlightItem i;
    i.bookID = id;
    i.title = std::move(title);
    i.authors = std::move(authors);
    i.keywords = i.authors;
    i.summary = std::move(summary);
    i.contentType = "application/epub+zip";
    i.added = 1;
    return i;
}

// Keeps the order of the results, so comparisons against a list check the ranking too.
std::vector<std::string> identifiers(const std::vector<Found>& found) {
    std::vector<std::string> ids;
    for (const auto& f : found) ids.push_back(f.identifier);
    return ids;
}

class LocalSearchIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = LocalSearchIndex::open(dir.path(), "test");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use index
        // without checking for null.
        ASSERT_TRUE(opened) << opened.error();
        index = *opened;
    }
    std::vector<std::string> search(std::string_view text) {
        // A new reader per search goes through the file and sees what has been committed, not what
        // the index object may hold. Errors are recorded before the empty list is returned, so an
        // empty result in a passing test means no match.
        auto reader = LocalSearchIndex::Reader::open(LocalSearchIndex::fileFor(dir.path(), "test"));
        EXPECT_TRUE(reader) << reader.error();
        if (!reader) return {};
        auto found = reader->search(text);
        EXPECT_TRUE(found) << found.error() << " for " << text;
        return found ? identifiers(*found) : std::vector<std::string>{};
    }

    // Declared before index, so the index is released before its folder is removed.
    testsupport::TempDir dir;
    std::shared_ptr<LocalSearchIndex> index;
};

}  // namespace

TEST(LocalSearchIndexNames, OnlyPlainNamesNameAnIndex) {
    // Dots, hyphens and underscores are fine inside a name, but a leading dot, an empty name,
    // slashes, spaces, semicolons and non-ASCII letters are refused. The name becomes part of a
    // path, so a slash could lead out of the Search folder.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"test", true},  {"org.quennet.tomery.library", true}, {"a-b_c.9", true},
        {"", false},     {".hidden", false},                   {"..", false},
        {"a/b", false},  {"../escape", false},                 {"with space", false},
        {"é", false},    {"semi;colon", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(LocalSearchIndex::isValidName(name), valid) << name;
    testsupport::TempDir dir;
    EXPECT_FALSE(LocalSearchIndex::open(dir.path(), "../escape"));
    // Files go to Search/<name>.sqlite, so "../escape" would have resolved to escape.sqlite
    // directly in the folder, which is where this looks.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.sqlite"));
    EXPECT_EQ(LocalSearchIndex::fileFor("/d", "test"), std::filesystem::path("/d/Search/test.sqlite"));
}

TEST_F(LocalSearchIndexTest, ItemsTokensAndCountsAsTheIndexerNeedsThem) {
    // The result wraps an optional. A failed read becomes "x" and can't pass for a missing token;
    // the -1 for counts works the same way.
    EXPECT_EQ(index->lastToken().value_or("x"), std::nullopt);
    EXPECT_EQ(index->count().value_or(-1), 0);
    ASSERT_TRUE(index->index({item(1, "Harbour Tales"), item(2, "Quay Nights")}));
    ASSERT_TRUE(index->index({item(1, "Harbour Tales Retold")}));  // replaces book 1's item
    EXPECT_EQ(index->count().value_or(-1), 2);
    ASSERT_TRUE(index->setToken("T1"));
    EXPECT_EQ(index->lastToken().value_or(std::nullopt), "T1");
    EXPECT_EQ(search("retold"), (std::vector<std::string>{"book.1"}));
    EXPECT_TRUE(search("harbour tales").size() == 1);

    // Book 99 was never stored: an unknown id is no error and doesn't keep book 2 from being
    // removed.
    ASSERT_TRUE(index->remove({2, 99}));
    EXPECT_EQ(index->count().value_or(-1), 1);
    EXPECT_TRUE(search("quay").empty());
    // Empty batches are accepted, so a caller needn't check for them first.
    ASSERT_TRUE(index->index({}));
    ASSERT_TRUE(index->remove({}));

    // The token goes with the items; if it stayed, an empty index would pass for one built up to
    // T1.
    ASSERT_TRUE(index->removeAll());
    EXPECT_EQ(index->count().value_or(-1), 0);
    EXPECT_EQ(index->lastToken().value_or("x"), std::nullopt);
    EXPECT_TRUE(search("harbour").empty());

    // The file lives on: a new index object of the same name reads it back.
    ASSERT_TRUE(index->index({item(5, "Kept")}));
    ASSERT_TRUE(index->setToken("T2"));
    index.reset();
    auto again = LocalSearchIndex::open(dir.path(), "test");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->lastToken().value_or(std::nullopt), "T2");
    EXPECT_EQ((*again)->count().value_or(-1), 1);
}

TEST_F(LocalSearchIndexTest, SearchMatchesEveryWordAsAPrefixAndTreatsQueryTextAsWords) {
    // This item has "harbour" in its series alone and "humour" in its keywords alone, so a hit
    // shows that the column is searched.
    auto tagged = item(4, "Notes", {"C. Writer"});
    tagged.keywords = {"humour", "C. Writer"};
    tagged.series = "Harbour Tales, book 2";
    ASSERT_TRUE(index->index({
        item(1, "Harbour Tales", {"B. Author"}),
        item(2, "A Quay", {"B. Author"}, "Somewhere near the harbour, in Zürich"),
        item(3, "Café \"AND\" NEAR( stars*", {"D. Poet"}),
        tagged,
    }));
    struct Case {
        const char* text;
        std::vector<std::string> found;
    };
    // Words may match in different columns: "author quay" takes one from the authors and one from
    // the title. Accents and letter case are folded. Operators count as words, so "NEAR(" also
    // finds the "near" in book 2's summary, and "harbour OR quay" finds nothing because no item
    // has a word starting with "or". A lone "*" holds no word at all.
    const std::vector<Case> cases = {
        {"harb", {"book.1", "book.4", "book.2"}},  // the title outweighs the series and the summary
        {"harbour tales", {"book.1", "book.4"}},
        {"author quay", {"book.2"}},
        {"zurich", {"book.2"}},
        {"cafe", {"book.3"}},
        {"HUMOUR", {"book.4"}},
        {"\"AND", {"book.3"}},
        {"AND", {"book.3"}},
        {"NEAR(", {"book.3", "book.2"}},
        {"stars*", {"book.3"}},
        {"*", {}},
        {"harbour OR quay", {}},
        {"   ", {}},
        {"nothing-like-it", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(search(c.text), c.found) << c.text;
    // Splits at spaces, wraps each piece in quotes with inner quotes doubled, and appends * for a
    // prefix match: a"b becomes "a""b"*. The quotes keep FTS5 from reading the text as syntax, and
    // terms side by side must all match.
    EXPECT_EQ(LocalSearchIndex::matchExpression(" a\"b  NEAR( "), "\"a\"\"b\"* \"NEAR(\"*");
}

TEST_F(LocalSearchIndexTest, AtMostTwentyResultsAndMetasByIdentifier) {
    std::vector<SpotlightItem> items;
    // All 30 titles contain the word searched for, so the 20 found below come from the limit.
    for (int i = 1; i <= 30; ++i) items.push_back(item(i, "Volume " + std::to_string(i)));
    auto withCover = item(31, "Cover Story");
    withCover.thumbnail = "/data/Covers/31.jpg";
    withCover.series = "Tales, book 1";
    items.push_back(withCover);
    ASSERT_TRUE(index->index(items));
    EXPECT_EQ(search("volume").size(), 20u);

    auto reader = LocalSearchIndex::Reader::open(LocalSearchIndex::fileFor(dir.path(), "test"));
    ASSERT_TRUE(reader);
    // An unknown book, a number with a leading zero and a capital letter are skipped without
    // failing the call, so identifiers must match exactly. The description puts the series on a
    // second line and has no line break when there is no series.
    auto metas = reader->items({"book.31", "book.999", "book.031", "Book.2", "book.2"});
    ASSERT_TRUE(metas);
    EXPECT_EQ(*metas, (std::vector<Found>{{"book.31", "Cover Story", "by B. Author\nTales, book 1", "/data/Covers/31.jpg"},
                                          {"book.2", "Volume 2", "by B. Author", std::nullopt}}));
    // A missing file makes the open fail, rather than giving a reader that finds nothing.
    EXPECT_FALSE(LocalSearchIndex::Reader::open(dir.path() / "Search" / "absent.sqlite"));
}

TEST_F(LocalSearchIndexTest, ReplacedAndRemovedItemsLeaveNoWordsBehind) {
    // Book 1 has words of its own in the title, authors, keywords and summary, so a column left
    // behind by the replacement would still be found.
    ASSERT_TRUE(index->index({item(1, "Amber Lantern", {"C. Writer"}, "A long summary of gulls"), item(2, "Quay")}));
    // A book given twice in one batch keeps its last item.
    ASSERT_TRUE(index->index({item(1, "Cobalt Bell"), item(3, "Third"), item(1, "Cobalt Bell Again")}));
    // Books 1, 2 and 3 remain, with the repeated book 1 counted once. "again" occurs in its last
    // title alone, which shows which item was kept.
    EXPECT_EQ(index->count().value_or(-1), 3);
    for (const auto* gone : {"amber", "lantern", "writer", "gulls"}) EXPECT_TRUE(search(gone).empty()) << gone;
    EXPECT_EQ(search("cobalt again"), (std::vector<std::string>{"book.1"}));
    ASSERT_TRUE(index->remove({3}));
    EXPECT_TRUE(search("third").empty());

    // The full-text table agrees with the rows it indexes.
    auto database = tomery::catalog::DatabaseQueue::open(LocalSearchIndex::fileFor(dir.path(), "test").string());
    ASSERT_TRUE(database);
    auto checked = (*database)->write([](tomery::catalog::Connection& c) {
        // FTS5 takes commands as inserts into the column named after the table. With rank 1 the
        // check also compares the full-text index with the content rows; without it, just the
        // index's own structure is checked.
        return c.execute("INSERT INTO \"itemsFTS\" (\"itemsFTS\", rank) VALUES ('integrity-check', 1)");
    });
    EXPECT_TRUE(checked) << checked.error().description();
}

TEST(LocalSearchIndexLayout, AnIndexOfAnEarlierLayoutStartsAgainEmpty) {
    // Texts only in the full-text table; then texts beside the rows, with an index of the identifiers.
    const std::vector<std::string> earlier = {
        "CREATE TABLE \"items\" (\"bookID\" INTEGER PRIMARY KEY, \"identifier\" TEXT NOT NULL UNIQUE, "
        "\"title\" TEXT NOT NULL, \"description\" TEXT NOT NULL, \"thumbnail\" TEXT, \"contentType\" TEXT NOT "
        "NULL, \"added\" REAL NOT NULL) STRICT;"
        "CREATE VIRTUAL TABLE \"itemsFTS\" USING fts5(\"title\", \"authors\", \"series\", \"keywords\", "
        "\"summary\");"
        "CREATE TABLE \"clientState\" (\"id\" INTEGER PRIMARY KEY, \"token\" TEXT) STRICT;"
        "INSERT INTO \"items\" VALUES (4, 'book.4', 'Old', 'B. Author', NULL, 'application/epub+zip', 1);"
        "INSERT INTO \"itemsFTS\" (rowid, \"title\") VALUES (4, 'Old');"
        "INSERT INTO \"clientState\" VALUES (1, 'T-old');",
        "CREATE TABLE \"items\" (\"bookID\" INTEGER PRIMARY KEY, \"identifier\" TEXT NOT NULL UNIQUE, "
        "\"title\" TEXT NOT NULL, \"description\" TEXT NOT NULL, \"thumbnail\" TEXT, \"contentType\" TEXT NOT "
        "NULL, \"added\" REAL NOT NULL, \"authors\" TEXT NOT NULL, \"series\" TEXT NOT NULL, \"keywords\" TEXT "
        "NOT NULL, \"summary\" TEXT NOT NULL) STRICT;"
        "CREATE VIRTUAL TABLE \"itemsFTS\" USING fts5(\"title\", \"authors\", \"series\", \"keywords\", "
        "\"summary\", content = 'items', content_rowid = 'bookID', tokenize = 'unicode61 remove_diacritics 2');"
        "CREATE TABLE \"clientState\" (\"id\" INTEGER PRIMARY KEY CHECK (\"id\" = 1), \"token\" TEXT) STRICT;"
        "INSERT INTO \"items\" VALUES (4, 'book.4', 'Old', 'B. Author', NULL, 'application/epub+zip', 1, "
        "'B. Author', '', '', '');"
        "INSERT INTO \"itemsFTS\" (rowid, \"title\", \"authors\", \"series\", \"keywords\", \"summary\") "
        "VALUES (4, 'Old', 'B. Author', '', '', '');"
        "INSERT INTO \"clientState\" VALUES (1, 'T-old');",
    };
    for (const auto& script : earlier) {
        testsupport::TempDir dir;
        const auto file = LocalSearchIndex::fileFor(dir.path(), "old");
        // SQLite creates a missing file but not a missing folder.
        std::filesystem::create_directories(file.parent_path());
        {
            // The inner block closes this connection before the index opens the same file.
            auto database = tomery::catalog::DatabaseQueue::open(file.string());
            ASSERT_TRUE(database);
            auto made = (*database)->writeWithoutTransaction(
                [&](tomery::catalog::Connection& c) { return c.executeScript(script); });
            ASSERT_TRUE(made) << made.error().description();
        }
        auto opened = LocalSearchIndex::open(dir.path(), "old");
        ASSERT_TRUE(opened) << opened.error();
        auto& index = *opened;
        EXPECT_EQ(index->lastToken().value_or("x"), std::nullopt);  // the indexer builds it again
        EXPECT_EQ(index->count().value_or(-1), 0);
        // Reusing id 4 would bring out a leftover row or leftover words of the old item.
        ASSERT_TRUE(index->index({item(4, "New Title")}));
        ASSERT_TRUE(index->setToken("T-new"));
        auto reader = LocalSearchIndex::Reader::open(file);
        ASSERT_TRUE(reader);
        EXPECT_EQ(identifiers(reader->search("new").value_or(std::vector<Found>{})), (std::vector<std::string>{"book.4"}));
        // A failed search falls back to a list with one element, so it can't pass as "nothing
        // found".
        EXPECT_TRUE(reader->search("old").value_or(std::vector<Found>{{}}).empty());
        // Opened again, the index of this layout keeps what it holds.
        index.reset();
        auto again = LocalSearchIndex::open(dir.path(), "old");
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)->lastToken().value_or(std::nullopt), "T-new");
        EXPECT_EQ((*again)->count().value_or(-1), 1);
    }
}

TEST_F(LocalSearchIndexTest, ABuildLeavesMergingUntilItsTokenIsWritten) {
    auto database = tomery::catalog::DatabaseQueue::open(LocalSearchIndex::fileFor(dir.path(), "test").string());
    ASSERT_TRUE(database);
    // Reads FTS5's own tables: the config table holds the automerge setting, and the distinct
    // segment ids in the idx table give the number of segments. The integrity check runs along
    // with it. An error comes back as its text, which fails the comparison and shows the cause.
    const auto state = [&] {
        auto read = (*database)->write([](tomery::catalog::Connection& c) -> tomery::catalog::DbResult<std::string> {
            auto merge = c.fetchValue<std::int64_t>("SELECT \"v\" FROM \"itemsFTS_config\" WHERE \"k\" = 'automerge'");
            if (!merge) return std::unexpected(merge.error());
            auto segments = c.fetchValue<std::int64_t>("SELECT count(DISTINCT \"segid\") FROM \"itemsFTS_idx\"");
            if (!segments) return std::unexpected(segments.error());
            if (auto s = c.execute("INSERT INTO \"itemsFTS\" (\"itemsFTS\", rank) VALUES ('integrity-check', 1)"); !s)
                return std::unexpected(s.error());
            return fmt::format("automerge {}, {} segments", merge->value_or(-1), segments->value_or(-1));
        });
        return read ? *read : read.error().description();
    };
    // A new index has no token: the indexer builds it first.
    for (int batch = 0; batch < 5; ++batch)
        ASSERT_TRUE(index->index({item(2 * batch + 1, "Odd"), item(2 * batch + 2, "Even")}));
    // Each of the five batches leaves a segment of its own. With automerge at 0 nothing joins
    // them; at 4, FTS5 starts merging once four segments share a level.
    EXPECT_EQ(state(), "automerge 0, 5 segments");
    ASSERT_TRUE(index->setToken("T1"));
    // Setting the token turns merging on again but doesn't merge by itself, so the five segments
    // are still there.
    EXPECT_EQ(state(), "automerge 4, 5 segments");
    EXPECT_EQ(search("odd").size(), 5u);

    // A later build waits again, also when the program ends before its token.
    ASSERT_TRUE(index->index({item(1, "Changed")}));
    ASSERT_TRUE(index->removeAll());
    ASSERT_TRUE(index->index({item(7, "Rebuilt")}));
    ASSERT_TRUE(index->index({item(8, "Rebuilt")}));
    // Two batches since the removal make two segments, so removeAll left none of the earlier ones.
    EXPECT_EQ(state(), "automerge 0, 2 segments");
    index.reset();
    auto again = LocalSearchIndex::open(dir.path(), "test");
    ASSERT_TRUE(again);
    // The reopened index finds no token and goes on building: the third batch adds a third segment
    // and merging stays off.
    ASSERT_TRUE((*again)->index({item(9, "Rebuilt")}));
    EXPECT_EQ(state(), "automerge 0, 3 segments");
    ASSERT_TRUE((*again)->setToken("T2"));
    EXPECT_EQ(state(), "automerge 4, 3 segments");
    EXPECT_EQ(search("rebuilt").size(), 3u);
    (*again).reset();
    // Opened once built, it keeps merging as usual.
    auto built = LocalSearchIndex::open(dir.path(), "test");
    ASSERT_TRUE(built);
    // With T2 stored, opening leaves the setting at 4 instead of taking the index for an
    // unfinished build.
    EXPECT_EQ(state(), "automerge 4, 3 segments");
}
