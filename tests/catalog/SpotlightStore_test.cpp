/*
 * Checks the path a book takes from a change in the books table to an external search index, and
 * the record kept of that index. Plain SQL writes to books fill spotlightQueue, where each row
 * holds a book id and a generation that grows with further changes. queued() pairs those rows with
 * an entry built from the book as it is now, and dequeue() later removes only rows whose
 * generation is still the one that was read. entries() builds the same entries straight from
 * books, page by page, for a full build. A single row in spotlightIndex holds the outcome of
 * builds and updates.
 */
#include "CatalogTestSupport.hpp"

#include "Catalog/Stores/SpotlightStore.hpp"

#include <fmt/format.h>

using namespace catalogtest;

namespace {

// Counts the rows each committed transaction deleted from the queue, and the commits themselves.
class QueueDeletes final : public TransactionObserver {
public:
    void databaseDidChangeRow(const RowChange& change) override {
        if (change.table == "spotlightQueue" && change.kind == RowChange::Kind::remove) ++current_;
    }
    // A commit that deleted nothing still adds a 0, so the length of perCommit is the number of
    // commits heard since the observer was added.
    void databaseDidCommit(const DatabaseChanges&) override {
        perCommit.push_back(current_);
        current_ = 0;
    }
    // Without this reset, deletes that were rolled back would be counted in the next commit.
    void databaseDidRollback() override { current_ = 0; }
    std::vector<int> perCommit;

private:
    int current_ = 0;
};

struct SpotlightStoreTest : BookStoreFixture {
    std::shared_ptr<SpotlightStore> spotlight;
    void SetUp() override {
        BookStoreFixture::SetUp();
        // The store is built on the fixture's db, so the base SetUp has to run first.
        spotlight = std::make_shared<SpotlightStore>(db);
    }
    std::int64_t book(const std::string& title, const Arguments& extra = {}, const std::string& columns = {}) {
        return insertBook(*db, title, extra, columns);
    }
    // The check is an EXPECT because fatal assertions cannot be used in a function that returns a
    // value. After a failed read the test goes on with an empty list.
    std::vector<std::pair<SpotlightQueued, SpotlightEntry>> queued(std::int64_t limit = 200) {
        auto rows = spotlight->queued(limit);
        EXPECT_TRUE(rows) << rows.error().description();
        return rows.value_or(std::vector<std::pair<SpotlightQueued, SpotlightEntry>>{});
    }
    // Goes straight to the table, not through the store, to drop the row that inserting a book
    // leaves behind. The next change to that book then starts again at generation 0.
    void clearQueue() { exec(*db, "DELETE FROM \"spotlightQueue\""); }
    // Adds `count` books in one transaction (ids follow on), "b<n>" by title.
    void manyBooks(int count) {
        // The recursive query counts from 1 up to count, and one INSERT takes all its rows, so the
        // whole set arrives in a single commit.
        mustWrite(*db, [&](Connection& c) {
            return c.execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)\n"
                "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
                "\"authorSort\", \"addedAt\") SELECT '/many/' || i, 1, 1, 'b' || i, 'b' || i, '', '', 1 FROM n",
                {count});
        });
    }
};

}  // namespace

// Each case empties the queue after its insert, so the first change gives generation 0 and a
// second one gives 1. Writing the same title again still queues the book: what counts is that the
// column was written, not that its value differs.
TEST_F(SpotlightStoreTest, ChangesToTheShownColumnsQueueABookOnceWithItsGeneration) {
    struct Case {
        const char* name;
        const char* change;  // run with the book id bound
        // No value means that the change must leave the queue empty.
        std::optional<std::int64_t> generation;
    };
    const std::vector<Case> cases = {
        {"two retitles", "UPDATE \"books\" SET \"title\" = \"title\" || 'x' WHERE \"id\" = ?1;"
                         "UPDATE \"books\" SET \"title\" = \"title\" || 'y' WHERE \"id\" = ?1",
         1},
        {"the same title again", "UPDATE \"books\" SET \"title\" = \"title\" WHERE \"id\" = ?1", 0},
        {"the read state", "UPDATE \"books\" SET \"readState\" = 2 WHERE \"id\" = ?1", std::nullopt},
        {"moved to Recently Deleted", "UPDATE \"books\" SET \"deletedAt\" = 5 WHERE \"id\" = ?1", 0},
        {"the cover became ready", "UPDATE \"books\" SET \"coverState\" = 1 WHERE \"id\" = ?1", 0},
    };
    for (const auto& c : cases) {
        const auto id = book(fmt::format("changed {}", c.name));
        clearQueue();
        // The text is cut at each semicolon so that every statement runs with its own binding of
        // the id, all within one write. A change text may therefore hold no semicolon except as a
        // separator.
        mustWrite(*db, [&](Connection& conn) -> DbResult<void> {
            std::string_view sql = c.change;
            while (!sql.empty()) {
                const auto end = sql.find(';');
                if (auto s = conn.execute(sql.substr(0, end), {id}); !s) return s;
                // Without a further semicolon find gives npos: the whole rest has just run, and
                // the empty view ends the loop.
                sql = end == std::string_view::npos ? std::string_view{} : sql.substr(end + 1);
            }
            return {};
        });
        const auto rows = queued();
        if (!c.generation) {
            EXPECT_TRUE(rows.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0].first, (SpotlightQueued{id, *c.generation})) << c.name;
    }

    // A new book retitled twice before anyone read the queue: one row, generation 2.
    clearQueue();
    // The insert queues the book at generation 0 and each retitle adds one to the same row, hence
    // 2.
    const auto fresh = book("fresh");
    exec(*db, "UPDATE \"books\" SET \"title\" = 'fresh 1' WHERE \"id\" = ?", {fresh});
    exec(*db, "UPDATE \"books\" SET \"title\" = 'fresh 2' WHERE \"id\" = ?", {fresh});
    // The expected entry comes from a second read, so what this line pins down is the single row,
    // its book id and its generation.
    EXPECT_EQ(queued(), (std::vector<std::pair<SpotlightQueued, SpotlightEntry>>{{{fresh, 2}, queued()[0].second}}));
    EXPECT_EQ(spotlight->queuedCount().value_or(-1), 1);
}

TEST_F(SpotlightStoreTest, QueuedBooksComeWithTheirEntryOrAPlaceholder) {
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(spotlight->queuedCount().value_or(-1), 0);

    // Longer than the 2000 characters an entry keeps, so the expected summary below shows the cut.
    const std::string longSummary(5000, 'w');
    const auto full = book("Full",
                           {"Harbour Tales", 2.5, "fantasy, humour", longSummary, "Quay Press", 1},
                           "\"seriesName\", \"seriesIndex\", \"tagsText\", \"summary\", \"publisher\", \"coverState\"");
    exec(*db, "UPDATE \"books\" SET \"author\" = 'B. Author & C. Writer', \"addedAt\" = 1700000000.5 WHERE \"id\" = ?",
         {full});
    const auto trashed = book("Trashed", {7.0}, "\"deletedAt\"");
    const auto gone = book("Gone");
    // The queue row outlives its book, which is how the index can learn that the book has to go.
    exec(*db, "DELETE FROM \"books\" WHERE \"id\" = ?", {gone});

    const auto rows = queued();
    ASSERT_EQ(rows.size(), 3u);
    SpotlightEntry expected;
    expected.id = full;
    expected.live = true;
    expected.title = "Full";
    expected.authors = {"B. Author", "C. Writer"};
    expected.seriesName = "Harbour Tales";
    expected.seriesIndex = 2.5;
    expected.tags = {"fantasy", "humour"};
    expected.summary = std::string(2000, 'w');
    expected.publisher = "Quay Press";
    expected.hasCover = true;
    expected.path = "/books/Full.epub";
    expected.addedAt = 1700000000.5;
    EXPECT_EQ(rows[0].second, expected);

    // A book in Recently Deleted still has its fields, but is marked as not live.
    EXPECT_FALSE(rows[1].second.live);
    EXPECT_EQ(rows[1].second.id, trashed);
    EXPECT_EQ(rows[1].second.title, "Trashed");

    // For a book that no longer exists only the id is known, and every other field keeps its
    // default.
    SpotlightEntry placeholder;
    placeholder.id = gone;
    EXPECT_EQ(rows[2].second, placeholder);
    EXPECT_EQ(rows[2].first.bookID, gone);

    // Reading removes nothing.
    EXPECT_EQ(queued().size(), 3u);
    EXPECT_EQ(queued(2).size(), 2u);
}

TEST_F(SpotlightStoreTest, EntryFieldsSplitAndCutAsStored) {
    struct Case {
        const char* name;
        const char* column;
        DatabaseValue stored;
        // A predicate on the entry lets each case look at one field and ignore the rest.
        std::function<bool(const SpotlightEntry&)> holds;
    };
    const std::vector<Case> cases = {
        {"two authors", "author", "A & B", [](const SpotlightEntry& e) { return e.authors == std::vector<std::string>{"A", "B"}; }},
        {"ampersand without spaces", "author", "A&B", [](const SpotlightEntry& e) { return e.authors == std::vector<std::string>{"A&B"}; }},
        {"no author", "author", "", [](const SpotlightEntry& e) { return e.authors.empty(); }},
        {"two tags", "tagsText", "x, y", [](const SpotlightEntry& e) { return e.tags == std::vector<std::string>{"x", "y"}; }},
        {"no tags", "tagsText", "", [](const SpotlightEntry& e) { return e.tags.empty(); }},
        {"empty summary", "summary", "", [](const SpotlightEntry& e) { return !e.summary; }},
        {"short summary", "summary", "ünïcode", [](const SpotlightEntry& e) { return e.summary == "ünïcode"; }},
        {"cover pending", "coverState", 0, [](const SpotlightEntry& e) { return !e.hasCover; }},
        {"cover none", "coverState", 2, [](const SpotlightEntry& e) { return !e.hasCover; }},
        {"cover ready", "coverState", 1, [](const SpotlightEntry& e) { return e.hasCover; }},
    };
    for (const auto& c : cases) {
        clearQueue();
        const auto id = book(fmt::format("fields {}", c.name));
        exec(*db, fmt::format("UPDATE \"books\" SET \"{}\" = ? WHERE \"id\" = ?", c.column), {c.stored, id});
        const auto rows = queued();
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_TRUE(c.holds(rows[0].second)) << c.name;
        // Paging starts after the given id, so id - 1 with a limit of 1 yields exactly this book.
        // Both ways of reading must build the same entry.
        auto page = spotlight->entries(id - 1, 1);
        ASSERT_TRUE(page && page->size() == 1) << c.name;
        EXPECT_EQ(page->front(), rows[0].second) << c.name;
    }
    // A summary of multi-byte characters is cut by characters, not bytes.
    clearQueue();
    std::string accents;
    for (int i = 0; i < 3000; ++i) accents += "\u00e9";
    book("long accents", {accents},
         "\"summary\"");
    const auto rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].second.summary);
    // The character é takes two bytes in UTF-8, so 2000 kept characters make 4000 bytes. A cut by
    // bytes would give 2000.
    EXPECT_EQ(rows[0].second.summary->size(), 4000u);
}

TEST_F(SpotlightStoreTest, DequeueKeepsRowsThatChangedAgain) {
    const auto a = book("a");
    const auto b = book("b");
    const auto read = queued();
    // This raises b from generation 0 to 1 after the read. The dequeue below still names 0 for
    // both books, so it removes a and leaves b for another round.
    exec(*db, "UPDATE \"books\" SET \"title\" = 'b again' WHERE \"id\" = ?", {b});
    ASSERT_TRUE(spotlight->dequeue({read[0].first, read[1].first}));
    const auto left = queued();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].first, (SpotlightQueued{b, 1}));
    EXPECT_EQ(left[0].second.title, "b again");
    // A row already gone is no error.
    EXPECT_TRUE(spotlight->dequeue({{a, 0}}));

    auto deletes = std::make_shared<QueueDeletes>();
    ASSERT_TRUE(db->addTransactionObserver(deletes));
    ASSERT_TRUE(spotlight->dequeue({}));
    // No entry at all, not even a 0, means that an empty list opens no transaction that commits.
    EXPECT_TRUE(deletes->perCommit.empty());
}

TEST_F(SpotlightStoreTest, ClearingTheQueueDeletesInBatchesOf2000) {
    // These ids belong to no books, as clearing works on the queue table alone.
    exec(*db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500)\n"
         "INSERT INTO \"spotlightQueue\" (\"bookID\") SELECT i FROM n");
    auto deletes = std::make_shared<QueueDeletes>();
    ASSERT_TRUE(db->addTransactionObserver(deletes));
    ASSERT_TRUE(spotlight->clearQueue());
    // Each batch commits by itself, and the loop ends only on a batch that finds nothing: 4500
    // rows give 2000, 2000 and 500, then a last commit with 0.
    EXPECT_EQ(deletes->perCommit, (std::vector<int>{2000, 2000, 500, 0}));
    EXPECT_EQ(spotlight->queuedCount().value_or(-1), 0);
}

TEST_F(SpotlightStoreTest, AFullBuildPagesTheLiveBooksById) {
    manyBooks(450);
    const auto trashed = book("trashed", {3.0}, "\"deletedAt\"");
    std::vector<std::size_t> sizes;
    std::int64_t after = 0;
    std::int64_t previous = 0;
    // The loop ends on an empty page, not on a short one, so the 50 rows of the third page are
    // followed by a size of 0.
    for (;;) {
        auto page = spotlight->entries(after, 200);
        ASSERT_TRUE(page) << page.error().description();
        sizes.push_back(page->size());
        if (page->empty()) break;
        for (const auto& entry : *page) {
            // previous is carried over from page to page, so a book repeated at a page boundary
            // would fail here too.
            EXPECT_GT(entry.id, previous);
            EXPECT_NE(entry.id, trashed);
            EXPECT_TRUE(entry.live);
            previous = entry.id;
        }
        // The last id seen is the cursor for the next page.
        after = page->back().id;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50, 0}));
}

TEST_F(SpotlightStoreTest, TheStateRowChangesOnlyAsEachWriteSays) {
    // The fallback with books at -1 differs from the default state, so a failed read cannot pass
    // as a fresh row.
    EXPECT_EQ(spotlight->state().value_or(SpotlightIndexState{.books = -1}), SpotlightIndexState{});
    book("here");
    book("missing", {1}, "\"isMissing\"");
    book("trashed", {3.0}, "\"deletedAt\"");
    // A book whose file is missing still counts as live, one in Recently Deleted does not: two of
    // the three.
    EXPECT_EQ(spotlight->liveBookCount().value_or(-1), 2);

    struct Step {
        const char* name;
        std::function<DbResult<void>()> write;
        SpotlightIndexState after;
    };
    // The steps share one row and run in order, so each expected state builds on the one before.
    // Recording an error leaves the other fields alone, a finished update clears it and moves the
    // time, and forgetting the token touches only the token.
    const std::vector<Step> steps = {
        {"finish a build", [&] { return spotlight->finishBuild("T1", 100); }, {1, "T1", 100.0, 2, std::nullopt}},
        {"record an error", [&] { return spotlight->recordError("disk full"); }, {1, "T1", 100.0, 2, "disk full"}},
        {"finish an update", [&] { return spotlight->finishUpdate(200); }, {1, "T1", 200.0, 2, std::nullopt}},
        {"forget the token", [&] { return spotlight->forgetToken(); }, {1, std::nullopt, 200.0, 2, std::nullopt}},
        {"another error", [&] { return spotlight->recordError("again"); }, {1, std::nullopt, 200.0, 2, "again"}},
        {"reset", [&] { return spotlight->reset(); }, {}},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(step.write()) << step.name;
        EXPECT_EQ(spotlight->state().value_or(SpotlightIndexState{}), step.after) << step.name;
    }

    // Without the row: the default state, and the writes change nothing and report nothing.
    exec(*db, "DELETE FROM \"spotlightIndex\"");
    EXPECT_TRUE(spotlight->finishBuild("T2", 300));
    EXPECT_EQ(spotlight->state().value_or(SpotlightIndexState{.books = -1}), SpotlightIndexState{});
}

TEST_F(SpotlightStoreTest, TheQueueObservationHearsOnlyCommitsThatReachTheQueue) {
    int heard = 0;
    // The count is compared right after each write, so the callback has to have run by the time
    // the write returns.
    auto handle = spotlight->observeQueue([&] { ++heard; });
    const auto id = book("watched");
    EXPECT_EQ(heard, 1);
    exec(*db, "UPDATE \"books\" SET \"readState\" = 1 WHERE \"id\" = ?", {id});
    EXPECT_EQ(heard, 1);
    // The read state did not raise the generation, so 0 still matches and a row is really deleted.
    // That delete is what the observation hears.
    ASSERT_TRUE(spotlight->dequeue({{id, 0}}));
    EXPECT_EQ(heard, 2);
    handle.cancel();
    book("unheard");
    EXPECT_EQ(heard, 2);
}
