// The book editor: small steps written at once, large ones as stoppable jobs, undo and redo receipts, and the
// changed books handed on to file upkeep.
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Records/Job.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Files/BookEditor.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <atomic>
#include <fmt/format.h>
#include <mutex>
#include <thread>

using namespace tomery::catalog;
using namespace tomery::libraryfs;
using tomery::metadata::BookAuthor;

namespace {

// Every test gets a fresh database in its own temporary folder, with the stores and the editor
// built over it. The editor's callback adds one list of ids to handedOn per call, so a test can
// check both how often books were handed on and which ones.
class Editor : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        // The locale is pinned because a test compares a job text with a grouped number, "Editing
        // 3,000 books stopped", which must not vary with the machine's settings.
        icu::Locale::setDefault(icu::Locale::getUS(), status);
        auto opened = TomeryDatabase::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        books = std::make_shared<BookStore>(db);
        jobs = std::make_shared<JobStore>(db, [](const JobEnd&) {});
        editor = std::make_unique<BookEditor>(books, jobs, [this](const std::vector<std::int64_t>& ids) {
            std::lock_guard lock(mutex);
            handedOn.push_back(ids);
        });
    }
    std::vector<std::int64_t> addBooks(int count) {
        std::vector<ManagedBook> list;
        for (int i = 0; i < count; ++i) {
            ManagedBook b;
            b.sourceID = fmt::format("src-{}-{}", batch, i);
            b.files = {BookFileInfo{"epub", fmt::format("/lib/{}/{}.epub", batch, i), FileStamp{1, 1}, {}}};
            b.metadata.title = fmt::format("Book {}", i);
            b.metadata.authors = {BookAuthor("Jane Doe")};
            list.push_back(std::move(b));
        }
        auto saved = books->saveImported(list);
        EXPECT_TRUE(saved) << saved.error().description();
        std::vector<std::int64_t> ids;
        // Ids are looked up by source id in list order, so ids[i] belongs to "Book i" and tests
        // can address a book by its position.
        for (const auto& b : list) ids.push_back(saved->at(b.sourceID));
        ++batch;
        return ids;
    }
    void sql(const std::string& text) {
        auto done = db->write([&](Connection& c) { return c.execute(text); });
        ASSERT_TRUE(done) << done.error().description();
    }
    // A failed read, no row and a null value all come back as -1. Callers compare with "> 0" or an
    // exact count, so none of these can pass for a real id or count.
    std::int64_t number(const std::string& text) {
        auto v = db->read([&](Connection& c) { return c.fetchValue<std::int64_t>(text); });
        return v && *v ? **v : -1;
    }
    // Ordered by id, so rows[1] is the second job and back() the latest one.
    std::vector<Job> jobRows() {
        auto rows = db->read([&](Connection& c) { return Job::fetchAll(c, "ORDER BY \"id\""); });
        return rows.value();
    }
    std::string publisher(std::int64_t id) { return books->book(id).value()->publisher.value_or("<none>"); }
    static DetailsEdit publisherEdit(std::string name) {
        DetailsEdit e;
        e.publisher = std::optional<std::string>(std::move(name));
        return e;
    }

    testsupport::TempDir dir;
    std::shared_ptr<DatabasePool> db;
    std::shared_ptr<BookStore> books;
    std::shared_ptr<JobStore> jobs;
    std::unique_ptr<BookEditor> editor;
    std::mutex mutex;
    std::vector<std::vector<std::int64_t>> handedOn;
    int batch = 0;
};

}  // namespace

// Tests both sides of the limit: 500 books leave the jobs table empty, while 501 add one row whose
// total and detail carry the count. Both ways hand their books on exactly once, in the order of
// the receipt.
TEST_F(Editor, FiveHundredBooksNeedNoJobAndFiveHundredOneDo) {
    const auto small = addBooks(500);
    const auto receipt = editor->edit(small, publisherEdit("Harbour Press"));
    EXPECT_EQ(receipt.changes.size(), 500u);
    EXPECT_TRUE(jobRows().empty());
    EXPECT_EQ(publisher(small[499]), "Harbour Press");

    const auto large = addBooks(501);
    const auto big = editor->edit(large, publisherEdit("Harbour Press"));
    EXPECT_EQ(big.changes.size(), 501u);
    const auto rows = jobRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, "Editing 501 books");
    EXPECT_EQ(rows[0].total, 501);
    EXPECT_EQ(rows[0].detail, "501 changed");
    EXPECT_EQ(rows[0].state, JobState::finished);

    ASSERT_EQ(handedOn.size(), 2u);
    EXPECT_EQ(handedOn[0], receipt.bookIDs());
    EXPECT_EQ(handedOn[1], big.bookIDs());
}

TEST_F(Editor, AnEditThatChangesNothingHandsNothingOn) {
    const auto ids = addBooks(3);
    editor->edit(ids, publisherEdit("Same"));
    // The first edit did write and was handed on. Clearing the list leaves the second, identical
    // edit as the sole thing checked.
    handedOn.clear();
    EXPECT_TRUE(editor->edit(ids, publisherEdit("Same")).empty());
    EXPECT_TRUE(handedOn.empty());
}

// Each step returns a receipt that the next one takes: the edit's receipt is undone, and the
// undo's receipt is redone. With 600 books each step is above the limit of 500 and so leaves its
// own job row, three in all.
TEST_F(Editor, UndoAndRedoAlternateOnReceipts) {
    const auto ids = addBooks(600);
    const auto first = editor->edit(ids, publisherEdit("New"));
    ASSERT_EQ(first.changes.size(), 600u);
    const auto undone = editor->undoOrRedo(first, true);
    EXPECT_EQ(undone.changes.size(), 600u);
    EXPECT_EQ(publisher(ids[0]), "<none>");
    const auto redone = editor->undoOrRedo(undone, false);
    EXPECT_EQ(redone.changes.size(), 600u);
    EXPECT_EQ(publisher(ids[599]), "New");

    const auto rows = jobRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].title, "Undoing an edit of 600 books");
    EXPECT_EQ(rows[2].title, "Redoing an edit of 600 books");
    EXPECT_EQ(rows[2].detail, "600 changed");
    EXPECT_EQ(handedOn.size(), 3u);

    // Small steps too: undo then redo gives back what the first step wrote.
    const auto few = addBooks(2);
    const auto edited = editor->edit(few, publisherEdit("Small"));
    // The inner call undoes the edit and its receipt goes straight to the outer call, which redoes
    // it.
    editor->undoOrRedo(editor->undoOrRedo(edited, true), false);
    EXPECT_EQ(publisher(few[1]), "Small");
}

TEST_F(Editor, AStoppedJobReturnsWhatItWrote) {
    const auto ids = addBooks(3000);
    // Make each row's write slow enough that the job runs for a while.
    sql("CREATE TRIGGER \"slow\" AFTER UPDATE OF \"publisher\" ON \"books\" BEGIN "
        "SELECT count(*) FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) "
        "SELECT x FROM n); END");
    // Ends the stopper's loop if the edit returns before a cancel was sent. Without it the
    // jthread's destructor would wait forever for a thread that is still polling.
    std::atomic<bool> done = false;
    std::jthread stopper([&] {
        while (!done) {
            const auto running = number("SELECT \"id\" FROM \"jobs\" WHERE \"state\" = 0");
            // Waiting for a running job alone could stop it before its first write. Seeing a
            // 'Partial' book as well means that something is already committed, so the receipt has
            // content.
            if (running > 0 && number("SELECT count(*) FROM \"books\" WHERE \"publisher\" = 'Partial'") > 0) {
                jobs->cancel(running);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto receipt = editor->edit(ids, publisherEdit("Partial"));
    done = true;
    const auto written = number("SELECT count(*) FROM \"books\" WHERE \"publisher\" = 'Partial'");
    EXPECT_EQ(static_cast<std::int64_t>(receipt.changes.size()), written);
    // The test depends on timing: if all 3,000 books were written before the stop arrived, the
    // checks below would say nothing about a stopped job.
    ASSERT_LT(written, 3000) << "the job ended before the stop";
    EXPECT_EQ(jobRows().at(0).detail, "Editing 3,000 books stopped");
    ASSERT_EQ(handedOn.size(), 1u);
    EXPECT_EQ(handedOn[0], receipt.bookIDs());

    // Undo updates the publisher too, so the trigger would slow it down just as much.
    sql("DROP TRIGGER \"slow\"");
    editor->undoOrRedo(receipt, true);
    EXPECT_EQ(number("SELECT count(*) FROM \"books\" WHERE \"publisher\" IS NOT NULL"), 0);
}

// An empty receipt alone can't tell "nothing to change" from "could not write"; the error field
// does. Each case runs with 2 and with 501 books, to cover the direct way and the job.
TEST_F(Editor, AFailedWriteIsToldFromAnUnchangedOne) {
    const auto few = addBooks(2);
    const auto many = addBooks(501);
    // Unchanged: a receipt, empty, whether written at once or as a job.
    for (const auto& ids : {few, many}) {
        (void)editor->edit(ids, publisherEdit("Same"));
        const auto unchanged = editor->tryEdit(ids, publisherEdit("Same"));
        ASSERT_FALSE(unchanged.error) << ids.size();
        EXPECT_TRUE(unchanged.receipt.empty());
    }
    const auto edited = editor->edit(few, publisherEdit("Before"));
    ASSERT_FALSE(edited.empty());
    handedOn.clear();
    // Counted here because the 501-book edits above have already left rows of their own.
    const auto jobsBefore = jobRows().size();

    // Aborts every update of a publisher from here on, with a text that must reach the caller in
    // the error message.
    sql("CREATE TRIGGER \"refuse\" BEFORE UPDATE OF \"publisher\" ON \"books\" BEGIN SELECT RAISE(ABORT, 'no'); END");
    for (const auto& ids : {few, many}) {
        const auto failed = editor->tryEdit(ids, publisherEdit("X"));
        ASSERT_TRUE(failed.error) << ids.size();
        EXPECT_NE(failed.error->message.find("no"), std::string::npos);
        EXPECT_TRUE(failed.receipt.empty());
        // The callers that only want a receipt get the empty one.
        EXPECT_TRUE(editor->edit(ids, publisherEdit("X")).empty());
    }
    // Undo writes the publisher as well, so it is refused and the book keeps "Before".
    EXPECT_TRUE(editor->tryUndoOrRedo(edited, true).error);
    EXPECT_EQ(publisher(few[0]), "Before");
    EXPECT_TRUE(handedOn.empty());
    const auto rows = jobRows();
    // Two more rows: tryEdit and edit on the 501 books. The calls on 2 books, the undo among them,
    // stay below the limit and add none.
    ASSERT_EQ(rows.size(), jobsBefore + 2);
    EXPECT_EQ(rows.back().state, JobState::failed);
}

TEST_F(Editor, AWriteFailingPartWayKeepsTheReceiptOfWhatItWrote) {
    // 450 books go in chunks of at most 200: the chunk holding book 420 fails, those before it stay written.
    const auto ids = addBooks(450);
    // Refuses one single book, the one at index 420, and lets the rest through.
    sql(fmt::format("CREATE TRIGGER \"refuse\" BEFORE UPDATE OF \"publisher\" ON \"books\" WHEN new.\"id\" = {} "
                    "BEGIN SELECT RAISE(ABORT, 'no'); END",
                    ids[420]));
    const auto written = editor->tryEdit(ids, publisherEdit("Partial"));
    ASSERT_TRUE(written.error);
    const auto count = written.receipt.changes.size();
    ASSERT_GT(count, 0u);
    // Index 420 is never written, so at most the 420 books before it are. With full chunks of 200,
    // books 0 to 399 stay written and the count is 400; the test accepts smaller chunks too.
    ASSERT_LE(count, 420u);
    // What was written must be an unbroken run from the start of the list, in the order given.
    EXPECT_EQ(written.receipt.bookIDs(),
              std::vector<std::int64_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count)));
    EXPECT_EQ(number("SELECT count(*) FROM \"books\" WHERE \"publisher\" = 'Partial'"),
              static_cast<std::int64_t>(count));
    ASSERT_EQ(handedOn.size(), 1u) << "the written books' files follow";
    EXPECT_EQ(handedOn[0].size(), count);

    // The trigger is still in place, but the receipt holds just the books before the refused one,
    // so undoing it doesn't set the trigger off.
    const auto undone = editor->tryUndoOrRedo(written.receipt, true);
    EXPECT_FALSE(undone.error);
    EXPECT_EQ(undone.receipt.changes.size(), count);
    EXPECT_EQ(number("SELECT count(*) FROM \"books\" WHERE \"publisher\" IS NOT NULL"), 0);
}
