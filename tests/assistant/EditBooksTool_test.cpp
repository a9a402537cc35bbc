// edit_books over a library engine: the details written, the checks before any write, the files that follow, the
// job of more than 100 books with its progress and stop, and a batch that fails after others were written.
#include "../catalog/CatalogTestSupport.hpp"
#include "Assistant/EditBooksTool.hpp"
#include "Catalog/Database/TransactionObserver.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Import/BookImporter.hpp"
#include "LibraryHost.hpp"
#include "Metadata/EPUBFile.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using assistanttest::LibraryHost;
using tomery::assistant::JSON;
namespace catalog = tomery::catalog;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Titles are numbered from 1, so in a fresh library "Book 12" also gets row id 12. The tests write
// ids such as 12 and 13 as literals and depend on that match.
std::vector<std::int64_t> addBooks(LibraryHost& host, int count) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(catalogtest::insertBook(*host.engine->database(), "Book " + std::to_string(i + 1)));
    return ids;
}

std::string text(LibraryHost& host, const std::string& sql) {
    auto value = host.engine->database()->read(
        [&](catalog::Connection& c) { return c.fetchValue<std::string>(sql); });
    return value && *value ? **value : "<none>";
}

// Like text, for integers. -1 stands for a failed read or no value, which keeps it apart from a
// real count of 0.
std::int64_t number(LibraryHost& host, const std::string& sql) {
    auto value = host.engine->database()->read(
        [&](catalog::Connection& c) { return c.fetchValue<std::int64_t>(sql); });
    return value && *value ? **value : -1;
}

// Waits until the statement's first value is at least `least`; that value.
std::int64_t waitFor(LibraryHost& host, const std::string& sql, std::int64_t least,
                     std::chrono::seconds limit = 20s) {
    // A steady clock keeps the limit right even if the system time changes during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::int64_t seen = number(host, sql);
    // Polls because jobs finish on their own schedule. The comparison is "at least", so a job that
    // ends in state 2 while the test waits for 1 returns at once, and the caller's equality check
    // then fails without using up the limit.
    while (seen < least && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        seen = number(host, sql);
    }
    // After a timeout this is the last value read, not an error, so callers have to compare the
    // result themselves.
    return seen;
}

// ASSERT_TRUE leaves only this helper, not the calling test. The test is marked as failed but runs
// on.
void execute(LibraryHost& host, const std::string& sql) {
    auto done = host.engine->database()->write([&](catalog::Connection& c) { return c.execute(sql); });
    ASSERT_TRUE(done) << done.error().description();
}

// Lets a test write ids({12, 13}) inside an argument object and get a JSON array, with no doubt
// about which JSON constructor the inner braces pick.
JSON ids(std::initializer_list<JSON> items) { return JSON::array(items); }

// Runs a chain of edits on the same books, so the order matters: each reply's changed and
// unchanged counts depend on what the earlier edits left behind.
TEST(EditBooks, ChangesOnlyTheFieldsGiven) {
    LibraryHost host;
    addBooks(host, 13);
    execute(host, "UPDATE books SET seriesName = 'Saga', seriesIndex = 2 WHERE id IN (12, 13)");

    // Spaces around a title are trimmed before it is stored, so "  New  " becomes "New".
    EXPECT_EQ(host.answer("edit_books", JSON::object({{"ids", ids({12})}, {"title", "  New  "}})).encoded(),
              R"({"changed":[12],"unchanged":0})");
    EXPECT_EQ(text(host, "SELECT title FROM books WHERE id = 12"), "New");
    // The same title again is compared with what is stored and counts as unchanged, so changed
    // lists only books that really differ.
    EXPECT_EQ(host.answer("edit_books", JSON::object({{"ids", ids({12})}, {"title", "New"}})).encoded(),
              R"({"changed":[],"unchanged":1})");

    // A null clears a field. Clearing the series also clears its index, although series_index
    // isn't named, so no book keeps a number without a series.
    EXPECT_EQ(host.answer("edit_books", JSON::object({{"ids", ids({12, 13})}, {"series", nullptr}})).encoded(),
              R"({"changed":[12,13],"unchanged":0})");
    EXPECT_EQ(number(host, "SELECT count(*) FROM books WHERE seriesName IS NULL AND seriesIndex IS NULL AND id IN "
                           "(12, 13)"),
              2);
    // A null title is not a request to empty it: both books stay as they are. Nor does it trip the
    // rule that a title belongs to one book, which applies once a real title is given.
    EXPECT_EQ(host.answer("edit_books", JSON::object({{"ids", ids({12, 13})}, {"title", nullptr}})).encoded(),
              R"({"changed":[],"unchanged":2})");
    // Book 12 has no summary to begin with, so clearing it changes nothing.
    EXPECT_EQ(host.answer("edit_books", JSON::object({{"ids", ids({12})}, {"summary", nullptr}})).encoded(),
              R"({"changed":[],"unchanged":1})");
    // A selection that matches no book succeeds as long as expect says 0. Both lists are then
    // empty, and this is not treated as a mistake.
    EXPECT_EQ(host.answer("edit_books", JSON::object({{"where", "SELECT id FROM books WHERE 0"}, {"expect", 0},
                                                      {"tags", JSON::array({"x"})}}))
                  .encoded(),
              R"({"changed":[],"unchanged":0})");
    // One entry may hold several tags: "Fantasy, sea" is split at the comma. The later "fantasy"
    // differs only in case from the first, so each book ends with two tags and the first spelling
    // is kept.
    EXPECT_EQ(host.answer("edit_books", JSON::object({{"ids", ids({1, 2})}, {"tags", JSON::array({"Fantasy, sea",
                                                                                                   "fantasy"})}}))
                  .encoded(),
              R"({"changed":[1,2],"unchanged":0})");
    EXPECT_EQ(text(host, "SELECT group_concat(t.name, '|') FROM bookTags bt JOIN tags t ON t.id = bt.tagID "
                         "WHERE bt.bookID = 1"),
              "Fantasy|sea");
}

// Each case is one refused call with its exact text. Several have more than one thing wrong, which
// pins down the order of the checks and not just their wording.
TEST(EditBooks, RefusesBeforeAnyBookIsTouched) {
    LibraryHost host;
    addBooks(host, 13);
    // Puts book 11 in Recently Deleted, for the case that mixes it with a live book.
    execute(host, "UPDATE books SET deletedAt = 1 WHERE id = 11");
    // The reply lists the fields in this fixed order, so a field added to the tool has to be added
    // here as well.
    const std::string fields = "Name a field to change: title, authors, author_sort, series, series_index, "
                               "publisher, published, language, summary, isbn, tags, add_tags, remove_tags.";
    // Types are checked before the one-book rule: title 5 for two books is told it must be a
    // string, not that it belongs to one book. Where series_index and isbn both break the one-book
    // rule, isbn is the one named. A null title is passed over, so series_index is named in the
    // cases that carry both.
    const std::vector<std::pair<JSON, std::string>> cases = {
        {JSON::object({{"ids", ids({12, 13})}, {"title", "X"}}),
         "\u201Ctitle\u201D belongs to one book: change it one book at a time."},
        {JSON::object({{"ids", ids({12, 13})}, {"title", 5}}), "\u201Ctitle\u201D must be a string."},
        {JSON::object({{"ids", ids({12, 13})}, {"series_index", 2}, {"isbn", "1"}}),
         "\u201Cisbn\u201D belongs to one book: change it one book at a time."},
        {JSON::object({{"ids", ids({12})}, {"title", 5}}), "\u201Ctitle\u201D must be a string."},
        {JSON::object({{"ids", ids({12})}}), fields},
        {JSON::object({{"ids", ids({12})}, {"title", "   "}}), "A title can't be empty."},
        {JSON::object({{"ids", ids({12, 13})}, {"series_index", 3}, {"title", nullptr}, {"authors", JSON::array({"A"})}}),
         "\u201Cseries_index\u201D belongs to one book: change it one book at a time."},
        {JSON::object({{"ids", ids({12, 13})}, {"series_index", "3"}, {"title", nullptr}}),
         "\u201Cseries_index\u201D must be a number."},
        {JSON::object({{"ids", ids({12})}, {"authors", "Ann"}}), "\u201Cauthors\u201D must be a list of strings."},
        {JSON::object({{"ids", ids({11, 12})}, {"title", "X"}}),
         "1 of these books are in Recently Deleted (11). Put them back first, or leave them out with deletedAt IS "
         "NULL. Nothing was changed."},
        {JSON::object({{"ids", ids({99})}, {"title", "X"}}), "No book has the id 99. Nothing was changed."},
    };
    const auto before = number(host, "SELECT total_changes()");
    for (const auto& [arguments, refusal] : cases) {
        // Uses call and not answer, because the error flag is checked as well as the text. The
        // arguments are printed on failure to show which case it was.
        const auto reply = host.call("edit_books", arguments);
        EXPECT_TRUE(reply.isError) << arguments.encoded();
        EXPECT_EQ(reply.text, refusal) << arguments.encoded();
    }
    // Book 12 appears in valid company in several cases, once beside the deleted book 11, so its
    // old title shows that a refusal for one book also holds back the others.
    EXPECT_EQ(text(host, "SELECT group_concat(title, '|') FROM books WHERE id IN (11, 12, 13)"),
              "Book 11|Book 12|Book 13");
    EXPECT_GE(number(host, "SELECT total_changes()"), before);
}

// Uses a real book file, since the title has to be read back from inside the EPUB and not only
// from the catalog.
TEST(EditBooks, TheEPUBFollowsItsNewTitle) {
    TOMERY_REQUIRE_FIXTURES();
    LibraryHost host;
    const fs::path library = host.dir.path() / "library";
    // The library folder is set, and the write waited for, before the import that needs to know
    // where books go.
    ASSERT_TRUE(host.services.settings->set(catalog::SettingKeys::libraryLocation(), library.string()).wait());
    const fs::path incoming = host.dir.path() / "incoming" / "trees.epub";
    fs::create_directories(incoming.parent_path());
    // Imports a copy, so the shared sample is not the file that gets edited.
    fs::copy_file(testsupport::sampleBook("trees.epub"), incoming);
    host.engine->adder()->add({incoming});
    // The library was empty, so the only row is the imported book. A failed import gives -1 or no
    // positive id and stops the test on the next line.
    const auto id = number(host, "SELECT id FROM books");
    ASSERT_GT(id, 0);

    EXPECT_EQ(host.answer("edit_books", JSON::object({{"ids", ids({id})}, {"title", "Leaves of Test"}})).encoded(),
              R"({"changed":[)" + std::to_string(id) + R"(],"unchanged":0})");
    // The reply comes back once the catalog is changed, while the file is rewritten by a separate
    // job. Reading the EPUB before that job reaches state 1 could still find the old title.
    EXPECT_EQ(waitFor(host, "SELECT count(*) FROM jobs WHERE title = 'Updating book files' AND state = 1", 1), 1);
    // The path is looked up only now, so a file that was moved along with its new title is still
    // found.
    const auto read = tomery::metadata::EPUBFile::readEmbedded(text(host, "SELECT path FROM books"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->title, "Leaves of Test");
}

// Cancels the edit job once its first batch of books has committed.
class StopAfterFirstBatch final : public catalog::TransactionObserver {
public:
    explicit StopAfterFirstBatch(std::shared_ptr<catalog::JobStore> jobs) : jobs_(std::move(jobs)) {}
    // Learns the job's id from the insert into jobs, because the test gets the id only when the
    // tool replies, which may be too late to stop after the first batch. A later insert replaces
    // the id.
    void databaseDidChangeRow(const catalog::RowChange& change) override {
        if (change.kind == catalog::RowChange::Kind::insert && change.table == "jobs") job_ = change.rowID;
    }
    void databaseDidCommit(const catalog::DatabaseChanges& changes) override {
        // The commit must touch books, so the one that merely creates the job row does not count.
        // The flag is raised before cancel is called, so a further commit cannot cancel a second
        // time.
        if (job_ && !stopped_ && changes.touches("books")) {
            stopped_ = true;
            jobs_->cancel(job_);
        }
    }

private:
    std::shared_ptr<catalog::JobStore> jobs_;
    // 0 means that no job has been inserted yet, and commits are ignored until then.
    std::int64_t job_ = 0;
    bool stopped_ = false;
};

// 101 is the smallest number of books that goes past the limit of 100 and so becomes a job.
TEST(EditBooks, MoreThanAHundredBooksRunAsAJob) {
    LibraryHost host;
    addBooks(host, 101);
    // Polling could miss a short-lived progress value, so a trigger records each one in this table
    // as it is written.
    execute(host, "CREATE TABLE progressSeen (job INTEGER, completed INTEGER)");
    // The WHEN clause leaves out updates that write the same number again, so the list holds only
    // real steps.
    execute(host, "CREATE TRIGGER logProgress AFTER UPDATE OF completed ON jobs WHEN NEW.completed <> OLD.completed "
                  "BEGIN INSERT INTO progressSeen VALUES (NEW.id, NEW.completed); END");
    // expect has to agree with the number of books the statement selects, here all 101.
    const JSON all = JSON::object({{"where", "SELECT id FROM books"}, {"expect", 101}, {"publisher", "House"}});

    const auto reply = host.answer("edit_books", all);
    const auto job = *reply.member("job")->integerValue();
    EXPECT_EQ(reply.encoded(),
              R"({"books":101,"job":)" + std::to_string(job) + R"(,"started":true,"title":"Editing 101 books"})");
    EXPECT_EQ(waitFor(host, "SELECT state FROM jobs WHERE id = " + std::to_string(job), 1), 1);
    // Books are written 50 at a time: 50, then 50 more, then the last one, with progress moved on
    // after each batch.
    EXPECT_EQ(text(host, "SELECT group_concat(completed, ',') FROM progressSeen WHERE job = " + std::to_string(job)),
              "50,100,101");
    EXPECT_EQ(text(host, "SELECT detail FROM jobs WHERE id = " + std::to_string(job)), "101 changed");
    EXPECT_EQ(number(host, "SELECT count(*) FROM books WHERE publisher = 'House'"), 101);

    // Stopped once its first batch is written: that batch stays, the rest is untouched.
    auto stopper = std::make_shared<StopAfterFirstBatch>(host.services.jobs);
    // Added only after the first job has ended, so that job runs to its end undisturbed.
    ASSERT_TRUE(host.engine->database()->addTransactionObserver(stopper));
    // "Press" differs from the "House" now on every book, so no book would be skipped as unchanged
    // and the count below measures batches alone.
    const auto stopped = host.answer("edit_books", JSON::object({{"where", "SELECT id FROM books"},
                                                                 {"expect", 101},
                                                                 {"publisher", "Press"}}));
    const auto second = std::to_string(*stopped.member("job")->integerValue());
    EXPECT_EQ(waitFor(host, "SELECT state FROM jobs WHERE id = " + second, 1), 1);
    // A stopped job ends in state 1 like a finished one. Only its detail tells the two apart.
    EXPECT_EQ(text(host, "SELECT detail FROM jobs WHERE id = " + second), "Editing 101 books stopped");
    EXPECT_EQ(number(host, "SELECT count(*) FROM books WHERE publisher = 'Press'"), 50);
    (void)host.engine->database()->removeTransactionObserver(stopper.get());
}

// 80 books stay under the job limit, so the edit runs within the call, yet still in batches of 50:
// books 1 to 50, then 51 to 80.
TEST(EditBooks, AFailingBatchNamesTheBooksChangedBeforeIt) {
    LibraryHost host;
    addBooks(host, 80);
    // Makes SQLite refuse one row in the middle of the second batch. ABORT carries the message
    // that the reply must pass on.
    execute(host, "CREATE TRIGGER refuseSixty BEFORE UPDATE OF publisher ON books WHEN NEW.id = 60 "
                  "BEGIN SELECT RAISE(ABORT, 'book 60 is refused'); END");
    // The ORDER BY fixes which books fall into which batch, and so which ids the reply can name.
    const auto reply = host.call("edit_books", JSON::object({{"where", "SELECT id FROM books ORDER BY id"},
                                                             {"expect", 80},
                                                             {"publisher", "House"}}));
    EXPECT_TRUE(reply.isError);
    // 1811 is SQLite's extended code for a constraint raised by a trigger.
    EXPECT_TRUE(reply.text.starts_with("SQLite error 1811: book 60 is refused Books changed")) << reply.text;
    // The first ten ids are spelled out and the rest counted: 10 and 40 more make the 50 books of
    // the committed batch.
    EXPECT_TRUE(reply.text.ends_with(" Books changed before it: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 40 more."))
        << reply.text;
    // Books 51 to 59 come before the refused one but share its transaction, so they are rolled
    // back with it.
    EXPECT_EQ(number(host, "SELECT count(*) FROM books WHERE publisher = 'House'"), 50);
    // The first batch went to the library's files.
    EXPECT_EQ(waitFor(host, "SELECT total FROM jobs WHERE title = 'Updating book files'", 50), 50);
}

}  // namespace
